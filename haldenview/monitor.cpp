// SPDX-License-Identifier: GPL-2.0-or-later
#include "monitor.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QScreen>

#include "fonts.h"
#include "text.h"

namespace halden {

namespace {

// A library or board that would not open: the call's name and its status.
void showOpeningFailure(const char *call, int status) {
  showMessage(formatText("%s error", call),
              formatText("%s returned with error code %d", call, status));
}

}  // namespace

void showMessage(const std::string &caption, const std::string &text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

Monitor::Monitor(MonitorState &state) : state_(state) {}

Monitor::~Monitor() = default;

void Monitor::startUp() {
  captionFont_ = captionFont();
  setUpRecords(state_.board);
  loadVoltRanges(state_.scaling);
  const int libraryStatus = initLibrary();
  if (libraryStatus != 0) showOpeningFailure("zebInit", libraryStatus);
  const int boardStatus = openBoard(state_.board);
  if (boardStatus != 0) showOpeningFailure("zebInitBoard", boardStatus);
  boardOpen_ = libraryStatus == 0 && boardStatus == 0;

  panel_ = std::make_unique<Panel>(dialogFont(), captionFont_, state_.scaling);
  panel_->move(0, 0);
  panel_->show();
  prepareBoard(state_.board);
  panel_->resetDisplay(state_.board.daCodes);
  // From here on the writer's thread alone touches the D/A record; a wait
  // that ends wakes the loop at once.
  writer_ = std::make_unique<BoardWriter>(state_.board, [this] {
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));  // any event wakes it
  });
  connect(panel_.get(), &Panel::daCodesChanged, this, &Monitor::onDaCodesChanged);
  connect(panel_.get(), &Panel::outputByteChanged, this, &Monitor::onOutputByteChanged);
  connect(panel_.get(), &Panel::closed, this, &Monitor::onClosed);
  panel_->installEventFilter(this);
  capture_ = std::make_unique<Capture>(*panel_, state_.scaling, *this);

  if (const QScreen *screen = panel_->screen(); screen && screen->refreshRate() >= 1) {
    frame_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / screen->refreshRate()));
  }
  nextServe_ = nextFrame_ = Clock::now();
}

bool Monitor::pass() {
  if (!dispatchPoint()) return false;
  if (writer_->busy()) return false;  // the library is the writer's until it is done
  scanChannels(state_.board);
  const Clock::time_point scanned = Clock::now();
  for (int c = 0; c < kChannels; ++c) {
    if (!dispatchPoint()) return true;
    panel_->stageSample(c, state_.board.samples[c]);
  }
  // The inputs belong to this scan, which is recorded whole: a write that
  // the events just served queued is let finish first, the panel served and
  // painted meanwhile.
  while (writer_->busy()) {
    waitForEventOrFrame();
    if (!dispatchPoint()) return true;
  }
  const std::uint8_t input = readInputs(state_.board);
  capture_->take(
      Scan{std::chrono::duration_cast<std::chrono::nanoseconds>(scanned.time_since_epoch()).count(),
           state_.board.samples, input});
  for (int b = 0; b < kDigitalBits; ++b) {
    if (!dispatchPoint()) return true;
    panel_->stageInputBit(b, (input >> b) & 1u);
  }
  return true;
}

bool Monitor::step() {
  const bool scanned = pass();
  if (!closed_ && (!boardOpen_ || writer_->busy())) waitForEventOrFrame();
  return scanned;
}

int Monitor::run() {
  while (!closed_) step();
  return 0;
}

void Monitor::waitForEventOrFrame() {
  // Nothing else would stop the loop from taking a whole core: without a
  // board every call fails at once, and a busy writer keeps the board.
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
    capture_->present(now);
    if (paintOwed_) {
      paintOwed_ = false;
      QCoreApplication::postEvent(panel_.get(), new QEvent(QEvent::UpdateRequest),
                                  Qt::LowEventPriority);
    }
    nextFrame_ = now + frame_;
    inFrame_ = true;
    serve(now);
    inFrame_ = false;
  } else if (now >= nextServe_) {
    serve(now);
  }
  return !closed_;
}

bool Monitor::eventFilter(QObject *watched, QEvent *event) {
  if ((watched == panel_.get() || capture_->paintsAtFrames(watched)) &&
      event->type() == QEvent::UpdateRequest) {
    if (!inFrame_) {
      paintOwed_ = true;
      return true;
    }
    if (watched == panel_.get()) ++frames_;  // the panel's frames; the chart paints with them
  }
  return QObject::eventFilter(watched, event);
}

void Monitor::serve(Clock::time_point now) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  nextServe_ = now + kServeInterval;
}

void Monitor::onDaCodesChanged(const DaCodes &codes) {
  writer_->setDaCodes(codes);
}

void Monitor::onOutputByteChanged(std::uint8_t byte) {
  writer_->writeOutputByte(byte);
}

void Monitor::settleBeforeEnding() {
  if (capture_) capture_->stopRecording();
  if (writer_) writer_->finish();
}

void Monitor::onClosed() {
  if (closed_) return;
  closed_ = true;
  if (capture_) capture_->finish();  // the recording's last lines are written
  if (writer_) writer_->finish();    // the last changes reach the board before the library closes
  closeLibrary();                    // the board itself is left open, as it always was
}

}  // namespace halden
