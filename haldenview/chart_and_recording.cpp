// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_and_recording.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include "chart_place.h"
#include "escape.h"
#include "program_error.h"

namespace halden {
namespace {

constexpr auto kTitleInterval = std::chrono::seconds(1);

std::int64_t nanoseconds(ChartAndRecording::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

QString decoded(const std::string &bytes) {
  return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// The file's name as the title shows it.
QString shownName(const std::string &path) {
  return QFileInfo(decoded(path)).fileName();
}

// A line for standard error about the recording of `path`: its name as
// typed, escaped where a terminal would take it for a control sequence.
void tellRecording(const std::string &path, const char *how, std::uint64_t scans,
                   const QString &reason) {
  tellError("recording " + cli::escaped(path) + " " + how + " after " +
            countText(scans).toStdString() + " scans: " + reason.toLocal8Bit().toStdString());
}

}  // namespace

ChartAndRecording::ChartAndRecording(QWidget &panel, const ScalingSettings &scaling,
                                     FrameGate &gate)
    : panel_(panel),
      scaling_(scaling),
      gate_(gate),
      baseTitle_(panel.windowTitle()),
      chartAction_(tr("Chart\u2026")),
      recordAction_(tr("Record to file\u2026")) {
  chartAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  recordAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  for (QAction *action : {&chartAction_, &recordAction_}) {
    action->setShortcutVisibleInContextMenu(true);
    panel_.addAction(action);
    menu_.addAction(action);
  }
  connect(&chartAction_, &QAction::triggered, this, &ChartAndRecording::openChart);
  connect(&recordAction_, &QAction::triggered, this, &ChartAndRecording::toggleRecording);
  // A right click anywhere on the panel, its controls included (they pass
  // the request on). The menu pops up without a loop of its own, so the
  // panel keeps scanning while it is open.
  panel_.setContextMenuPolicy(Qt::CustomContextMenu);
  connect(&panel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &at) { menu_.popup(panel_.mapToGlobal(at)); });
}

ChartAndRecording::~ChartAndRecording() {
  finish();
}

void ChartAndRecording::present(Clock::time_point now) {
  if (chart_ && !chart_->isVisible()) closeChart();  // closed: its memory stays with the panel
  if (chart_) chart_->present();
  if (!recorder_) return;
  recorder_->handOver();
  if (now >= nextTitle_) {
    showTitle(now);
    nextTitle_ = now + kTitleInterval;
  }
}

void ChartAndRecording::openChart() {
  if (!chart_) {
    chart_ = std::make_unique<ChartWindow>(levels_, scaling_, adChannels_);
    chart_->addActions({&chartAction_, &recordAction_});
    placeChart();
    gate_.hold(*chart_);
  }
  chart_->show();
  chart_->raise();
  chart_->activateWindow();
}

void ChartAndRecording::placeChart() {
  const QScreen *screen = panel_.screen();
  if (screen == nullptr) return;
  // The chart's frame is not there before it is shown: the panel's stands in.
  const QRect panel = panel_.frameGeometry();
  const QRect inner = panel_.geometry();
  const QMargins frame(inner.left() - panel.left(), inner.top() - panel.top(),
                       panel.right() - inner.right(), panel.bottom() - inner.bottom());
  QRect place;
  if (const std::optional<ChartPlace> kept = loadChartPlace()) {
    chart_->setSpan(kept->span);
    // On the screen it was left on, if that is still there.
    const QRect wanted(kept->position, kept->size.grownBy(frame));
    if (const QScreen *on = QGuiApplication::screenAt(wanted.center())) screen = on;
    place = insideScreen(wanted, screen->availableGeometry());
  } else {
    // The panel keeps its corner of the screen.
    place = besidePanel(panel, chart_->size().grownBy(frame), screen->availableGeometry());
  }
  chart_->resize(place.size().shrunkBy(frame));
  chart_->move(place.topLeft());
  chart_->keepFrameInside(screen->availableGeometry());
}

void ChartAndRecording::closeChart() {
  if (!chart_) return;
  saveChartPlace({chart_->pos(), chart_->size(), chart_->span()});
  chart_.reset();
}

bool ChartAndRecording::startRecording(const std::string &path, const RecordChoice &choice,
                                       std::string &error) {
  finishRecording();
  std::string why;
  const Clock::time_point now = Clock::now();
  // Only channels the board has are recorded; asked for others, the file is
  // not touched.
  RecordChoice kept = choice;
  const std::optional<ChannelSet> channels = channelsOnTheBoard(choice.channels, adChannels_, why);
  if (channels) {
    kept.channels = *channels;
    kept.input = choice.input && inputPort_;
    recorder_ = Recorder::start(path, scaling_, kept, nanoseconds(now), why, timing_);
  }
  recordingName_ = shownName(path);
  if (!recorder_) {
    error = "cannot record to " + cli::escaped(path) + ": " + why;
    panel_.setWindowTitle(baseTitle_ + QStringLiteral(" \u2014 cannot record to %1: %2")
                                           .arg(decoded(path), QString::fromLocal8Bit(why)));
    return false;
  }
  recordingStart_ = now;
  const std::uint64_t recording = ++recordings_;
  // The thread ends on its own when a write fails, the file is deleted or
  // the disk falls behind, and after stop() once the file is complete.
  connect(
      recorder_.get(), &Recorder::stopped, this,
      [this, recording](const QString &reason, std::uint64_t scans) {
        if (recording != recordings_ || !recorder_) return;
        recorder_->finish();  // the thread has ended: this only collects it
        endRecording(reason, scans);
      },
      Qt::QueuedConnection);
  // Given up on while a write may wait for the disk for good: told now,
  // not when the write returns, which may be never.
  connect(recorder_.get(), &Recorder::givenUp, this, &ChartAndRecording::tellGivenUp,
          Qt::DirectConnection);
  recordAction_.setText(tr("Stop recording"));
  showTitle(now);
  nextTitle_ = now + kTitleInterval;
  // Stopped before it could be heard (its header did not fit): said at once.
  if (recorder_->ended()) finishRecording();
  return true;
}

void ChartAndRecording::stopRecording() {
  if (!recorder_ || recorder_->stopAsked()) return;
  recorder_->stop();
  // The thread writes what is left at the disk's pace; the panel goes on.
  recordAction_.setText(tr("Finishing recording\u2026"));
  recordAction_.setEnabled(false);
  showTitle(Clock::now());
}

void ChartAndRecording::finishRecording() {
  if (!recorder_) return;
  const RecordingEnd &end = recorder_->finish();
  endRecording(QString::fromLocal8Bit(end.reason), end.file.scans);
}

void ChartAndRecording::finish() {
  finishRecording();
  close();
}

void ChartAndRecording::close() {
  if (recorder_) recorder_->stop();
  closeChart();
  // Hidden, not deleted: the close may come from inside a loop the dialog
  // runs (its context menu's), and it goes with the panel.
  if (dialog_) dialog_->reject();
}

void ChartAndRecording::toggleRecording() {
  if (recorder_) {
    stopRecording();
  } else {
    askForFile();
  }
}

void ChartAndRecording::askForFile() {
  if (dialog_ && dialog_->isVisible()) {
    dialog_->raise();
    return;
  }
  delete dialog_;  // the last one, answered: the panel's loop runs none of its code now
  // Shown without a loop of its own (open(), not exec()): the panel goes on
  // scanning while the user picks a name.
  // Every channel is offered as the channels the board has.
  RecordChoice offered = choice_;
  if (const ChannelSet board = channelsOf(adChannels_); choice_.channels.all() && board.any()) {
    offered.channels = board;
  }
  dialog_ = new RecordDialog(&panel_, offered);
  connect(dialog_, &RecordDialog::chosen, this,
          [this](const std::string &path, const RecordChoice &choice) {
            choice_ = choice;  // offered again next time
            std::string error;
            startRecording(path, choice, error);
          });
  dialog_->open();
}

void ChartAndRecording::endRecording(const QString &failure, std::uint64_t scans) {
  if (!failure.isEmpty()) {
    // It stopped on its own, perhaps with nobody looking at the panel: a
    // log or the terminal it was started from has the line.
    panel_.setWindowTitle(baseTitle_ +
                          QStringLiteral(" \u2014 recording %1 stopped after %2 scans: %3")
                              .arg(recordingName_, countText(scans), failure));
    tellRecording(recorder_->path(), "stopped", scans, failure);
  } else {
    panel_.setWindowTitle(
        baseTitle_ +
        QStringLiteral(" \u2014 recorded %1: %2 scans").arg(recordingName_, countText(scans)));
  }
  showIndicator(Clock::now(), false);
  recorder_.reset();
  recordAction_.setText(tr("Record to file\u2026"));
  recordAction_.setEnabled(true);
  emit recordingEnded();
}

void ChartAndRecording::tellGivenUp(const QString &reason, std::uint64_t scans) {
  // The count is the file's so far; the line for its end follows once the
  // thread has ended, with the final count.
  tellRecording(recorder_->path(), "stopping", scans, reason);
  showTitle(Clock::now());
}

void ChartAndRecording::showIndicator(Clock::time_point now, bool recording) {
  RecordingShown shown;
  shown.recording = recording;
  shown.path = decoded(recorder_->path());
  shown.scans = recorder_->scansWritten();
  shown.seconds = std::chrono::duration<double>(now - recordingStart_).count();
  shown.bytes = recorder_->bytesWritten();
  shown.failure = QString::fromLocal8Bit(recorder_->failure());
  emit recordingShown(shown);
}

void ChartAndRecording::showTitle(Clock::time_point now) {
  showIndicator(now, true);
  const Recorder &recorder = *recorder_;
  const std::uint64_t scans = recorder.scansWritten();
  if (const std::string failure = recorder.failure(); !failure.empty()) {
    // Given up on (the disk fell too far behind) while a write still waits
    // for the disk: the final count follows once it has returned.
    panel_.setWindowTitle(
        baseTitle_ + QStringLiteral(" \u2014 recording %1 stopping after %2 scans: %3")
                         .arg(recordingName_, countText(scans), QString::fromLocal8Bit(failure)));
    return;
  }
  QString details = countText(scans) + QStringLiteral(" scans");
  const double seconds = std::chrono::duration<double>(now - recordingStart_).count();
  if (!recorder.stopAsked() && seconds >= 1 && scans > 0) {
    // What an hour at the scans' current pace comes to, with the lines as
    // long as those written so far.
    const double bytesPerLine =
        static_cast<double>(recorder.bytesWritten()) / static_cast<double>(scans);
    const double linesPerSecond = static_cast<double>(recorder.linesTaken()) / seconds;
    details += QStringLiteral(", %1 an hour")
                   .arg(sizeText(static_cast<std::uint64_t>(bytesPerLine * linesPerSecond * 3600)));
  }
  const std::uint64_t waiting = recorder.backlog();
  if (waiting >= kShownBacklog || (recorder.stopAsked() && waiting > 0)) {
    details += QStringLiteral(", %1 waiting for the disk").arg(countText(waiting));
  }
  panel_.setWindowTitle(baseTitle_ + (recorder.stopAsked()
                                          ? QStringLiteral(" \u2014 finishing %1\u2026 (%2)")
                                          : QStringLiteral(" \u2014 recording %1 (%2)"))
                                         .arg(recordingName_, details));
}

}  // namespace halden
