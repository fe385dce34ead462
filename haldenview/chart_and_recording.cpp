// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_and_recording.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <cstdio>

#include "chart_place.h"

namespace halden {
namespace {

constexpr auto kTitleInterval = std::chrono::seconds(1);

std::int64_t nanoseconds(ChartAndRecording::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

QString recordingTitle(const QString &file, std::uint64_t scans) {
  return QStringLiteral(" \u2014 recording %1 (%2 scans)").arg(file).arg(scans);
}

QString stoppedTitle(const QString &file, std::uint64_t scans, const QString &reason) {
  return QStringLiteral(" \u2014 recording %1 stopped after %2 scans: %3")
      .arg(file)
      .arg(scans)
      .arg(reason);
}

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
  if (chart_ && !chart_->isVisible()) closeChart();  // closed: no scans kept for it
  if (chart_) chart_->present();
  if (!recorder_) return;
  recorder_->handOver();
  if (now >= nextTitle_) {
    showTitle();
    nextTitle_ = now + kTitleInterval;
  }
}

void ChartAndRecording::openChart() {
  if (!chart_) {
    chart_ = std::make_unique<ChartWindow>(scaling_);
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
}

void ChartAndRecording::closeChart() {
  if (!chart_) return;
  saveChartPlace({chart_->pos(), chart_->size(), chart_->span()});
  chart_.reset();
}

bool ChartAndRecording::startRecording(const QString &path, QString &error) {
  stopRecording();
  std::string why;
  recorder_ = Recorder::start(QFile::encodeName(path).toStdString(), scaling_,
                              nanoseconds(Clock::now()), why);
  recordingName_ = QFileInfo(path).fileName();
  if (!recorder_) {
    error = QString::fromLocal8Bit(why);
    panel_.setWindowTitle(
        baseTitle_ + QStringLiteral(" \u2014 cannot record %1: %2").arg(recordingName_, error));
    return false;
  }
  scansWritten_ = 0;
  const std::uint64_t recording = ++recordings_;
  connect(
      recorder_.get(), &Recorder::wrote, this,
      [this, recording](std::uint64_t scans) {
        if (recording == recordings_ && recorder_) scansWritten_ = scans;
      },
      Qt::QueuedConnection);
  // The thread stops on its own when a write fails or the disk falls behind.
  connect(
      recorder_.get(), &Recorder::stopped, this,
      [this, recording] {
        if (recording == recordings_ && recorder_) endRecording();
      },
      Qt::QueuedConnection);
  recordAction_.setText(tr("Stop recording"));
  showTitle();
  nextTitle_ = Clock::now() + kTitleInterval;
  // Stopped before it could be heard (its header did not fit): said at once.
  if (recorder_->ended()) endRecording();
  return true;
}

void ChartAndRecording::stopRecording() {
  if (recorder_) endRecording();
}

void ChartAndRecording::finish() {
  stopRecording();
  close();
}

void ChartAndRecording::close() {
  if (recorder_) recorder_->stop();
  closeChart();
  if (dialog_) dialog_->deleteLater();
}

void ChartAndRecording::toggleRecording() {
  if (recorder_) {
    stopRecording();
  } else {
    askForFile();
  }
}

void ChartAndRecording::askForFile() {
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
    startRecording(path, error);
  });
  dialog_->open();
}

void ChartAndRecording::endRecording() {
  recorder_->finish();
  if (recorder_->failed()) {
    const QString reason = QString::fromLocal8Bit(recorder_->failure());
    panel_.setWindowTitle(baseTitle_ +
                          stoppedTitle(recordingName_, recorder_->scansWritten(), reason));
  } else {
    panel_.setWindowTitle(baseTitle_);
  }
  recorder_.reset();
  recordAction_.setText(tr("Record to file\u2026"));
  emit recordingEnded();
}

void ChartAndRecording::showTitle() {
  panel_.setWindowTitle(baseTitle_ + recordingTitle(recordingName_, scansWritten_));
}

}  // namespace halden
