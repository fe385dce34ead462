// SPDX-License-Identifier: GPL-2.0-or-later
#include "monitor.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "fonts.h"
#include "message_box.h"
#include "program_error.h"
#include "text.h"

namespace halden {

namespace {

// While it lives, the ending signals reach this thread, at their default action.
class SignalsLetThrough {
 public:
  explicit SignalsLetThrough(const std::optional<sigset_t> &ending) : ending_(ending) {
    if (ending_) pthread_sigmask(SIG_UNBLOCK, &*ending_, nullptr);
  }
  ~SignalsLetThrough() {
    if (ending_) pthread_sigmask(SIG_BLOCK, &*ending_, nullptr);
  }
  SignalsLetThrough(const SignalsLetThrough &) = delete;
  SignalsLetThrough &operator=(const SignalsLetThrough &) = delete;

 private:
  const std::optional<sigset_t> &ending_;
};

}  // namespace

Monitor::Monitor(MonitorState &state)
    : state_(state), streamAction_(tr("Stream at a fixed rate\u2026")) {}

Monitor::~Monitor() = default;

void Monitor::startUp() {
  captionFont_ = captionFont();
  // From the first library call on: a start-up message is shown once the panel is up.
  messages_ = std::make_unique<LibraryMessages>();
  setUpRecords(state_.board);
  const ScalingKeys fromFile = loadVoltRanges(state_.scaling);
  int libraryStatus = 0;
  {
    const SignalsLetThrough endAtOnce(endingSignals_);
    libraryStatus = initLibrary();
  }
  // The library's reason reaches the box, the status line and standard
  // error; a call of the library's without one is named by its status.
  const auto openingFailed = [this](const char *call, int status) {
    const QString reason = messages_->takeToldHere();
    showOpeningFailure(call, status, reason.toStdString());
    QString failure = QStringLiteral("%1 returned with error code %2").arg(call).arg(status);
    // The library's reason is on standard error already, in its own line.
    const QString meaning = QString::fromStdString(statusMeaning(status));
    if (reason.isEmpty() && !meaning.isEmpty()) failure += QStringLiteral(": ") + meaning;
    tellError(failure.toLocal8Bit().toStdString());
    // The first is the cause: a library that did not open refuses the board.
    if (openingFailure_.isEmpty()) {
      openingFailure_ = reason.isEmpty() ? failure : failure + QStringLiteral(": ") + reason;
    }
  };
  if (libraryStatus != 0) openingFailed("zebInit", libraryStatus);
  messages_->takeToldHere();
  const int boardStatus = openBoard(state_.board);
  if (boardStatus != 0) openingFailed("zebInitBoard", boardStatus);
  boardOpen_ = libraryStatus == 0 && boardStatus == 0;

  panel_ = std::make_unique<Panel>(dialogFont(), captionFont_, state_.scaling);
  // Heard from the moment the window exists: a close asked for during the
  // rest of start-up is honoured once it is over.
  connect(panel_.get(), &Panel::closeRequested, this, &Monitor::onCloseRequested);
  if (!messages_->last().isEmpty()) panel_->showLibraryMessage(messages_->last());
  if (!openingFailure_.isEmpty()) panel_->showFailure(openingFailure_);
  connect(messages_.get(), &LibraryMessages::arrived, panel_.get(), &Panel::showLibraryMessage);
  panel_->move(0, 0);
  panel_->show();
  // Its window destroyed by another X client is a close request too, and a
  // close that a modal window would have Qt drop is one all the same.
  closeWatch_ =
      std::make_unique<CloseWatch>(panel_->windowHandle(), [this] { onCloseRequested(); });
  QCoreApplication::instance()->installNativeEventFilter(closeWatch_.get());
  prepareBoard(state_.board);
  const BoardShape &shape = state_.board.shape;
  // The panel, the chart and the recording all show volts by these ranges.
  takeBoardRanges(state_.scaling, fromFile, shape.adVolts, shape.daVolts);
  // A board that did not open reads nothing: its rows and lamps are absent,
  // not zeros. The sliders and boxes stay: a change is still asked of the
  // library, whose refusal the status line shows.
  BoardShape shown = shape;
  if (!boardOpen_) {
    shown.adChannels = 0;
    shown.inputPort = false;
  }
  panel_->setBoard(shown, state_.scaling);
  DaCodes startCodes;
  startCodes.fill(kDaStartCode);
  panel_->resetDisplay(startCodes);
  // The writer's thread alone writes the outputs, from their start values
  // on; its report wakes the loop at once. The loop leaves the board alone
  // until they are made, serving the window meanwhile, so that a close
  // asked for while a save waits for another program's lock is taken then.
  writer_ = std::make_unique<BoardWriter>(state_.board.handle, shape.daChannels);
  connect(writer_.get(), &BoardWriter::written, this, &Monitor::onWritten, Qt::QueuedConnection);
  // Only outputs the board has; with one digital port of the two, the
  // refusal of the other's start value tells its lack once.
  if (shape.outputPort || shape.inputPort) requested_ = writer_->writeOutputByte(0);
  if (shape.daChannels > 0) requested_ = writer_->setDaCodes(startCodes);
  connect(panel_.get(), &Panel::daCodesChanged, this, &Monitor::onDaCodesChanged);
  connect(panel_.get(), &Panel::outputByteChanged, this, &Monitor::onOutputByteChanged);
  gate_ = std::make_unique<FrameGate>(*panel_);
  chart_ = std::make_unique<ChartKeeper>(*panel_, state_.scaling, *gate_);
  chart_->setChannels(shape.adChannels);
  recording_ = std::make_unique<RecordingSession>(*panel_, state_.scaling);
  recording_->setBoard(shape);
  menu_ = std::make_unique<PanelMenu>(*panel_, *chart_, *recording_);
  // After the menu's own: its entry says "Record to file..." again first.
  connect(recording_.get(), &RecordingSession::ended, this, &Monitor::finishIfDone);
  streamAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  streamAction_.setShortcutVisibleInContextMenu(true);
  panel_->addAction(&streamAction_);
  menu_->menu().addAction(&streamAction_);
  connect(&streamAction_, &QAction::triggered, this, &Monitor::toggleStreaming);
  connect(&menu_->menu(), &QMenu::aboutToShow, this, &Monitor::showStreamAction);
  connect(recording_.get(), &RecordingSession::recordingShown, panel_.get(),
          [this](const RecordingShown &shown) { panel_->recordingIndicator().show(shown); });

  if (const QScreen *screen = panel_->screen(); screen && screen->refreshRate() >= 1) {
    frame_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / screen->refreshRate()));
  }
  nextServe_ = nextFrame_ = Clock::now();
  if (finishing_) {
    closeExtras();
    finishIfDone();
  }
}

bool Monitor::pass() {
  if (!dispatchPoint()) return false;
  if (writing()) return false;  // the board is the writer's until it reports back
  followRate();
  if (streaming_) return streamPass();
  const BoardShape &shape = state_.board.shape;
  // A board without A/D channels has no scan to make, only its inputs to read.
  messages_->takeToldHere();  // only the scan's own reason is its
  const int status = shape.adChannels > 0 ? scanChannels(state_.board) : 0;
  const Clock::time_point scanned = Clock::now();
  // A board that did not open fails every scan: its opening failure said why.
  if (status != 0 && boardOpen_) tellFailure("zebADScan", status);
  if (status == 0 && failedInARow_ >= 2 && boardOpen_) writeOutputsAgain();
  failedInARow_ = status == 0 ? 0 : failedInARow_ + 1;
  for (int c = 0; c < shape.adChannels; ++c) {
    if (!dispatchPoint()) return true;
    // A failed scan read nothing: its zeros are not shown.
    if (status == 0) panel_->stageSample(c, state_.board.samples[c]);
  }
  if (status != 0) panel_->stageScanFailed();
  // The inputs belong to this scan, which is recorded whole: a write that
  // the events just served asked for is let finish first, the panel served
  // and painted meanwhile.
  while (writing()) {
    waitForEventOrFrame();
    if (!dispatchPoint()) return true;
  }
  // A board without an input port is not asked: the library told the lack
  // once at start-up.
  const std::uint8_t input = shape.inputPort ? readInputs(state_.board) : 0;
  // A failed scan is passed on as such: the recording leaves its line out
  // and notes the gap, the chart breaks its traces there. A board without
  // A/D channels makes no scan to pass on.
  if (shape.adChannels > 0) {
    takeScan(Scan{
        std::chrono::duration_cast<std::chrono::nanoseconds>(scanned.time_since_epoch()).count(),
        scans_++, state_.board.samples, input, status,
        shape.inputPort ? state_.board.inputStatus : 0});
  }
  if (!shape.inputPort) return true;
  if (state_.board.inputStatus != 0) {
    if (boardOpen_) tellFailure("zebDIOInputByte", state_.board.inputStatus);
    panel_->stageInputFailed();  // what a failed read leaves is no reading
    return true;
  }
  for (int b = 0; b < kDigitalBits; ++b) {
    if (!dispatchPoint()) return true;
    panel_->stageInputBit(b, (input >> b) & 1u);
  }
  return true;
}

bool Monitor::startStreaming(double scansPerSecond) {
  wantedRate_ = scansPerSecond;
  while (writing() && !finishing_) {
    waitForEventOrFrame();
    dispatchPoint();
  }
  if (finishing_ || !writer_) return false;
  followRate();
  return streaming_;
}

void Monitor::followRate() {
  BoardState &board = state_.board;
  if (streaming_ && (!wantedRate_ || *wantedRate_ != streamRate_)) {
    stopStream(board);
    streaming_ = false;
    recording_->setStreamTiming(std::nullopt);
    showStreamAction();
  }
  if (!wantedRate_ || streaming_) return;
  const bool again = restart_;  // after the stream ended on its own
  restart_ = false;
  if (!beginStream(*wantedRate_, again, lostAtEnd_)) {
    tellError(formatText(again ? "the stream at %.10g scans/s could not start again; scanning as "
                                 "without a rate"
                               : "cannot stream at %.10g scans/s; scanning as without a rate",
                         *wantedRate_));
    wantedRate_.reset();
    recording_->setStreamTiming(std::nullopt);
    showStreamAction();
  }
}

bool Monitor::beginStream(double scansPerSecond, bool restarted, std::uint64_t lost) {
  BoardState &board = state_.board;
  // Without a board, or one without A/D channels, there is nothing to stream.
  if (!boardOpen_ || board.shape.adChannels == 0) return false;
  const Clock::time_point start = Clock::now();
  const auto unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A rate the board cannot run is refused with the library's line, which
  // the status line shows.
  if (startStream(board, scansPerSecond) != 0) return false;
  std::int64_t startNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  if (restarted) {
    // Started again after an ending: not before the scans it lost. Only a
    // simulated board's virtual clock runs ahead of this one.
    startNs = std::max(startNs, timing_.nsOf(streamed_ + lost));
  }
  streaming_ = true;
  streamRate_ = scansPerSecond;
  streamed_ = 0;
  timing_ = StreamTiming{board.stream.scansPerSecond, startNs, unixMicros.count()};
  recording_->setStreamTiming(timing_);
  showStreamAction();
  return true;
}

// The stream is read here, in the loop, without waiting (the reads take
// what the board's buffer holds and return at once), not by a thread of its
// own: the library runs one call at a time, and a read that waited for
// scans would hold up the input reads and the board writer's D/A and output
// writes for as long. The board's buffer (seconds of scans) keeps every
// scan while the loop serves the panel, and a block of scans costs the
// chart and the recording no more than a copy each, so nothing is lost
// unless the program is held up for longer than the buffer lasts, which the
// overrun then tells exactly.
bool Monitor::streamPass() {
  BoardState &board = state_.board;
  const BoardShape &shape = board.shape;
  // The inputs are read once a pass: the scans it takes carry that byte.
  const std::uint8_t input = shape.inputPort ? readInputs(board) : 0;
  Scan scan;
  scan.streamed = true;
  scan.input = input;
  scan.inputStatus = shape.inputPort ? board.inputStatus : 0;
  const auto channels = static_cast<std::size_t>(shape.adChannels);
  bool read = false;
  for (;;) {
    std::uint32_t scans = 0;
    const int status = readStream(board, scans);
    for (std::uint32_t s = 0; s < scans; ++s) {
      std::copy_n(board.streamSamples.begin() + static_cast<std::ptrdiff_t>(s * channels), channels,
                  scan.samples.begin());
      scan.ns = timing_.nsOf(streamed_++);
      scan.number = scans_++;
      takeScan(scan);
    }
    if (scans > 0) {
      read = true;
      failedInARow_ = 0;
      // The rows show the newest scan at the next frame.
      for (std::size_t c = 0; c < channels; ++c) {
        panel_->stageSample(static_cast<int>(c), scan.samples[c]);
      }
    }
    if (status != 0) {
      endStream(status);
      break;
    }
    // The rest of the buffer, unless the events served ask for the board.
    if (scans < kStreamBlockScans) break;
    if (!dispatchPoint()) return read;
    if (writing()) break;
  }
  if (!shape.inputPort) return read;
  if (board.inputStatus != 0) {
    panel_->stageInputFailed();
    return read;
  }
  for (int b = 0; b < kDigitalBits; ++b) panel_->stageInputBit(b, (input >> b) & 1u);
  return read;
}

void Monitor::endStream(int status) {
  Scan end;
  end.streamed = true;
  end.streamEnd = true;
  end.status = status;
  end.ns = timing_.nsOf(streamed_);
  end.number = scans_;
  end.lost = Scan::kLostUnknown;
  if (status == ZEB_ERR_OVERRUN) {
    if (const std::optional<std::uint64_t> lost = streamLost(state_.board)) end.lost = *lost;
  }
  // The scans lost keep their numbers: the next scan read is numbered as
  // the board counted it, where the board could count.
  lostAtEnd_ = end.lost == Scan::kLostUnknown ? 0 : end.lost;
  scans_ += lostAtEnd_;
  takeScan(end);
  panel_->stageScanFailed();
  streaming_ = false;
  restart_ = true;  // the next pass starts it again
}

void Monitor::toggleStreaming() {
  // A recording's scans are timed one way from its header on.
  if (finishing_ || !recording_ || recording_->recording()) return;
  if (wantedRate_) {
    wantedRate_.reset();  // the next pass stops the stream
    showStreamAction();
    return;
  }
  if (rateDialog_ && rateDialog_->isVisible()) {
    rateDialog_->raise();
    return;
  }
  delete rateDialog_;
  rateDialog_ = new QInputDialog(panel_.get());
  rateDialog_->setWindowTitle(tr("Stream at a fixed rate"));
  rateDialog_->setLabelText(tr("Scans per second, on the board's own clock:"));
  rateDialog_->setInputMode(QInputDialog::DoubleInput);
  rateDialog_->setDoubleDecimals(3);
  rateDialog_->setDoubleRange(0.001, 1e9);
  const double fastest = state_.board.shape.fastestStream;
  rateDialog_->setDoubleValue(streamRate_ > 0 ? streamRate_
                              : fastest > 0   ? std::min(1000.0, fastest)
                                              : 1000.0);
  connect(rateDialog_, &QInputDialog::doubleValueSelected, this, [this](double rate) {
    if (finishing_ || recording_->recording()) return;
    wantedRate_ = rate;  // the next pass starts it, or tells why not
    showStreamAction();
  });
  // Without a loop of its own (open(), not exec()): the panel goes on scanning.
  rateDialog_->open();
}

void Monitor::showStreamAction() {
  if (wantedRate_) {
    const double rate = streaming_ ? timing_.scansPerSecond : *wantedRate_;
    streamAction_.setText(tr("Stop streaming (%1 scans/s)").arg(rate, 0, 'g', 10));
  } else {
    streamAction_.setText(tr("Stream at a fixed rate\u2026"));
  }
  streamAction_.setEnabled(!recording_ || !recording_->recording());
}

bool Monitor::step() {
  const bool scanned = pass();
  // Without a board, or one without A/D channels to scan, the board does
  // not pace the loop: it waits for the next event or frame instead of
  // spinning. Nor does a board whose scans keep failing: a detached comedi
  // device fails every call at once. One failed scan, a conversion missed
  // now and then, is tried again at once.
  // A stream is not paced by its reads, which do not wait: the loop waits
  // for the next frame or event, and then takes what the board's buffer
  // gathered meanwhile.
  const bool paced =
      !streaming_ && boardOpen_ && state_.board.shape.adChannels > 0 && failedInARow_ < 2;
  if (!closed_ && (!paced || writing() || finishing_)) waitForEventOrFrame();
  return scanned;
}

int Monitor::run() {
  while (!closed_) step();
  return 0;
}

void Monitor::waitForEventOrFrame() {
  // Nothing else would stop the loop from taking a whole core: without a
  // board, or with one that is gone, every call fails at once, and a write
  // being made keeps the board.
  const Clock::duration left = nextFrame_ - Clock::now();
  if (left <= Clock::duration::zero()) return;
  frameDue_.setSingleShot(true);
  frameDue_.setTimerType(Qt::PreciseTimer);
  frameDue_.start(std::chrono::ceil<std::chrono::milliseconds>(left));
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  frameDue_.stop();
}

bool Monitor::dispatchPoint() {
  const Clock::time_point now = Clock::now();
  if (now >= nextFrame_) {
    // The widgets take the newest values once per frame, and the events
    // served right after paint them together with anything input changed.
    panel_->present();
    if (!finishing_) {
      chart_->present();
      recording_->present(now);
    }
    nextFrame_ = now + frame_;
    gate_->open();
    // Qt's GLib dispatcher reads the X events only in a pass that finds a
    // wake-up it has not yet counted, and its posted-events source counts
    // every wake-up as it runs. Were an X event's wake-up counted without
    // the event being read (queued by the X reader thread while a pass runs
    // with posted events pending), nothing would read it here: without a
    // window manager no other X event follows, and the board keeps the loop
    // from ever waiting. A close sent to the window was seen ignored for
    // good at the bench without a window manager (not on every machine);
    // a wake-up of our own each frame has any X event read within the frame.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
      dispatcher->wakeUp();
    }
    serve(now);
    gate_->close();
  } else if (now >= nextServe_) {
    serve(now);
  }
  return !finishing_;
}

void Monitor::serve(Clock::time_point now) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  nextServe_ = now + kServeInterval;
}

void Monitor::tellFailure(const char *call, int status) {
  const QString reason = messages_->takeToldHere();
  QString failure = QStringLiteral("%1 returned error code %2").arg(call).arg(status);
  const QString meaning = QString::fromStdString(statusMeaning(status));
  if (!reason.isEmpty()) {
    failure += QStringLiteral(": ") + reason;
  } else if (!meaning.isEmpty()) {
    failure += QStringLiteral(": ") + meaning;
  }
  if (std::string_view(call) == "zebADScan") panel_->countFailedScan(failure);
  panel_->showFailure(failure);
  if (failure == lastTold_) return;
  lastTold_ = failure;
  tellError(failure.toLocal8Bit().toStdString());
}

void Monitor::writeOutputsAgain() {
  if (finishing_) return;
  const BoardShape &shape = state_.board.shape;
  // The board is the loop's here: no write is under way.
  if (shape.outputPort || shape.inputPort) configureDigitalPorts(state_.board);
  if (shape.outputPort) {
    if (const std::uint64_t number = writer_->writeOutputByte(panel_->outputByte())) {
      requested_ = number;
    }
  }
  if (shape.daChannels > 0) {
    if (const std::uint64_t number = writer_->setDaCodes(panel_->daCodes())) requested_ = number;
  }
  panel_->showFailure(
      QStringLiteral("The board reads again: its D/A codes and digital outputs are written again"));
  lastTold_.clear();
}

void Monitor::onDaCodesChanged(const DaCodes &codes) {
  if (finishing_) return;
  if (const std::uint64_t number = writer_->setDaCodes(codes)) requested_ = number;
}

void Monitor::onOutputByteChanged(std::uint8_t byte) {
  if (finishing_) return;
  if (const std::uint64_t number = writer_->writeOutputByte(byte)) requested_ = number;
}

void Monitor::onWritten(std::uint64_t upTo) {
  written_ = std::max(written_, upTo);
  if (finishing_) finishIfDone();
}

void Monitor::settleBeforeEnding() {
  // The recording's thread may be held in a write for as long as the disk
  // takes nothing. Its writes end with whole lines: one the disk has not
  // begun to take leaves the file as it was.
  const SignalsLetThrough endAtOnce(endingSignals_);
  if (recording_) recording_->finish();
  closeExtras();
  if (writer_) writer_->finish();
  written_ = requested_;  // finish() made every write asked for
  if (streaming_) {
    // A device's clock would otherwise run on until the process is gone.
    stopStream(state_.board);
    streaming_ = false;
    closeLibrary();
  }
}

void Monitor::onCloseRequested() {
  if (finishing_) return;
  finishing_ = true;
  closeMenusAndDialogs();
  if (!writer_) return;  // start-up is not over: it finishes then
  closeExtras();
  finishIfDone();
}

void Monitor::closeExtras() {
  if (!recording_) return;  // start-up is not over
  // The recording is asked to end without waiting for it, and the chart's
  // place kept.
  recording_->close();
  chart_->close();
  menu_->close();
}

void Monitor::finishIfDone() {
  if (!finishing_ || closed_ || !writer_) return;
  if (writing() || recording_->recording()) {
    // Said until the window closes; a change asked for now would be lost.
    panel_->setWindowTitle(QString::fromLatin1(kPanelTitle) + QStringLiteral(" \u2014 finishing"));
    panel_->setEnabled(false);
    return;
  }
  writer_->finish();  // nothing is queued: the thread just ends
  if (streaming_) stopStream(state_.board);
  streaming_ = false;
  closeLibrary();  // the board itself is left open, as it always was
  closed_ = true;
  panel_->allowClose();
  panel_->close();  // within the close request's own handling, that request closes it
}

}  // namespace halden
