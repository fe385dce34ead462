// SPDX-License-Identifier: GPL-2.0-or-later
#include "capture.h"

#include <QFileInfo>
#include <cstdio>

namespace halden {
namespace {

// During a recording the title's scan count is refreshed no more than once per this interval.
constexpr auto kTitleInterval = std::chrono::seconds(1);

// The capture clock's time since its epoch, in nanoseconds: the start time handed to
// Recorder::start.
std::int64_t nanoseconds(Capture::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The text appended to baseTitle_ while a recording runs.
QString recordingTitle(const QString &file, std::uint64_t scans) {
  return QStringLiteral(" \u2014 recording %1 (%2 scans)").arg(file).arg(scans);
}

QString stoppedTitle(const QString &file, std::uint64_t scans, const QString &reason) {
  return QStringLiteral(" \u2014 recording %1 stopped after %2 scans: %3")
      .arg(file)
      .arg(scans)
      .arg(reason);
}

// baseTitle_ is the panel's title as it stood here; every later title is this text plus a suffix,
// and ending a recording without failure restores it alone.
Capture::Capture(QWidget &panel, const ScalingSettings &scaling, QObject &frameGate)
    : panel_(panel),
      scaling_(scaling),
      frameGate_(frameGate),
      baseTitle_(panel.windowTitle()),
      chartAction_(tr("Chart\u2026")),
      recordAction_(tr("Record to file\u2026")) {
  chartAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  recordAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  // Added to the panel so the shortcuts work while it has focus, and to the context menu so they
  // can be picked there.
  for (QAction *action : {&chartAction_, &recordAction_}) {
    action->setShortcutVisibleInContextMenu(true);
    panel_.addAction(action);
    menu_.addAction(action);
  }
  connect(&chartAction_, &QAction::triggered, this, &Capture::openChart);
  connect(&recordAction_, &QAction::triggered, this, &Capture::toggleRecording);
  // A right click anywhere on the panel, its controls included (they pass
  // the request on). The menu pops up without a loop of its own, so the
  // panel keeps scanning while it is open.
  panel_.setContextMenuPolicy(Qt::CustomContextMenu);
  connect(&panel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &at) { menu_.popup(panel_.mapToGlobal(at)); });
}

Capture::~Capture() {
  finish();
}

void Capture::present(Clock::time_point now) {
  // A chart the user closed is dropped at the next frame and its data with it; openChart then
  // builds a fresh one.
  if (chart_ && !chart_->isVisible()) chart_.reset();  // closed: no scans kept for it
  if (chart_) chart_->present();
  if (!recorder_) return;
  // The recorder's pending scans are handed over each frame, and a failure found then ends the
  // recording with the reason in the title.
  recorder_->handOver();
  if (recorder_->failed()) {
    endRecording();
  } else if (now >= nextTitle_) {
    showTitle();
    nextTitle_ = now + kTitleInterval;
  }
}

void Capture::openChart() {
  if (!chart_) {
    chart_ = std::make_unique<ChartWindow>(scaling_);
    // The chart gets the same actions, so Ctrl+G and Ctrl+R also work while the chart window has
    // focus.
    chart_->addActions({&chartAction_, &recordAction_});
    // Beside the panel, which keeps its corner of the screen.
    chart_->move(panel_.frameGeometry().topRight() + QPoint(8, 0));
    // frameGate_ sees the chart's events; paintsAtFrames() lets it tell this window apart.
    chart_->installEventFilter(&frameGate_);
  }
  chart_->show();
  chart_->raise();
  chart_->activateWindow();
}

bool Capture::startRecording(const QString &path, QString &error) {
  // A running recording is ended first, so its file is finished before the new one starts.
  stopRecording();
  std::string why;
  recorder_ = Recorder::start(QFile::encodeName(path).toStdString(), scaling_,
                              nanoseconds(Clock::now()), why);
  // The name is kept even when starting fails, for the "cannot record" title.
  recordingName_ = QFileInfo(path).fileName();
  if (!recorder_) {
    error = QString::fromLocal8Bit(why);
    // stopped_ keeps the last failure text; a successful start clears it.
    stopped_ = error;
    panel_.setWindowTitle(
        baseTitle_ + QStringLiteral(" \u2014 cannot record %1: %2").arg(recordingName_, error));
    return false;
  }
  stopped_.clear();
  recordAction_.setText(tr("Stop recording"));
  showTitle();
  nextTitle_ = Clock::now() + kTitleInterval;
  return true;
}

void Capture::stopRecording() {
  if (recorder_) endRecording();
}

void Capture::finish() {
  stopRecording();
  chart_.reset();
  if (dialog_) dialog_->deleteLater();
}

bool Capture::paintsAtFrames(const QObject *widget) const {
  return chart_ && widget == chart_.get();
}

void Capture::toggleRecording() {
  if (recorder_) {
    stopRecording();
  } else {
    askForFile();
  }
}

void Capture::askForFile() {
  // Only one dialog at a time: asking again brings the open one to the front.
  if (dialog_) {
    dialog_->raise();
    return;
  }
  // Shown without a loop of its own (open(), not exec()): the panel goes on
  // scanning while the user picks a name.
  dialog_ = new QFileDialog(&panel_, tr("Record to file"), QString(),
                            tr("CSV files (*.csv);;All files (*)"));
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  dialog_->setAcceptMode(QFileDialog::AcceptSave);
  dialog_->setDefaultSuffix(QStringLiteral("csv"));
  dialog_->setOption(QFileDialog::DontUseNativeDialog);
  connect(dialog_, &QFileDialog::fileSelected, this, [this](const QString &path) {
    QString error;
    // The error text is not needed here: a failed start already shows it in the panel's title.
    startRecording(path, error);
  });
  dialog_->open();
}

void Capture::endRecording() {
  recorder_->finish();
  // Failure is checked after finish(), so an error from finishing the file is reported too.
  if (recorder_->failed()) {
    stopped_ = QString::fromLocal8Bit(recorder_->failure());
    panel_.setWindowTitle(baseTitle_ +
                          stoppedTitle(recordingName_, recorder_->scansWritten(), stopped_));
  } else {
    panel_.setWindowTitle(baseTitle_);
  }
  recorder_.reset();
  recordAction_.setText(tr("Record to file\u2026"));
}

void Capture::showTitle() {
  panel_.setWindowTitle(baseTitle_ + recordingTitle(recordingName_, recorder_->scansWritten()));
}

}  // namespace halden
