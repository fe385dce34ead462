// SPDX-License-Identifier: GPL-2.0-or-later
// What the panel offers besides its own controls: the chart window and
// recording to a CSV file, reached from the panel's context menu, their
// shortcuts (Ctrl+G, Ctrl+R) and the command line. While recording, the
// panel's title says so and counts the scans written, once a second.
#pragma once

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>

#include "chart.h"
#include "frame_gate.h"
#include "recorder.h"

namespace halden {

// " — recording run.csv (1234 scans)", added to the panel's title.
QString recordingTitle(const QString &file, std::uint64_t scans);
// " — recording run.csv stopped after 1234 scans: No space left on device"
QString stoppedTitle(const QString &file, std::uint64_t scans, const QString &reason);

class ChartAndRecording : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  // The chart's repaints wait for the display frames at `gate`, as the panel's do.
  ChartAndRecording(QWidget &panel, const ScalingSettings &scaling, FrameGate &gate);
  ~ChartAndRecording() override;

  // In the loop, once per pass, with the pass's scan.
  void take(const Scan &scan) {
    if (chart_) chart_->take(scan.ns, scan.samples);
    if (recorder_) recorder_->take(scan);
  }
  // Once per display frame: the chart is drawn, the recording handed to its
  // thread, the title brought up to date once a second.
  void present(Clock::time_point now);

  // Opens the chart where the last run left it, or else beside the panel,
  // inside the panel's screen.
  void openChart();
  // Starts recording to `path` at once; false with the reason shown in the
  // title (and given in `error`) when the file cannot be made.
  bool startRecording(const QString &path, QString &error);
  // Ends the recording: its file is complete when this returns.
  void stopRecording();
  // Ends the recording and closes the chart (the panel is closing).
  void finish();
  // The panel is closing and the loop goes on serving it meanwhile: the
  // chart closes, and the recording is asked to end without waiting for
  // it; recordingEnded() follows once its file is complete.
  void close();
  bool recording() const { return recorder_ != nullptr; }

  ChartWindow *chart() const { return chart_.get(); }
  Recorder *recorder() const { return recorder_.get(); }
  QAction &chartAction() { return chartAction_; }
  QAction &recordAction() { return recordAction_; }
  QMenu &menu() { return menu_; }
  QFileDialog *fileDialog() const { return dialog_; }

 signals:
  void recordingEnded();

 private:
  void placeChart();
  // The chart's place and span are kept for the next run, and it goes.
  void closeChart();
  void toggleRecording();
  void askForFile();
  // The recording has ended, as asked or on its own: the title says how.
  void endRecording();
  void showTitle();

  QWidget &panel_;
  const ScalingSettings &scaling_;
  FrameGate &gate_;
  QString baseTitle_;
  QAction chartAction_;
  QAction recordAction_;
  QMenu menu_;
  std::unique_ptr<ChartWindow> chart_;
  std::unique_ptr<Recorder> recorder_;
  std::uint64_t recordings_ = 0;  // numbers each recording, to tell its signals from an older one's
  std::uint64_t scansWritten_ = 0;
  QString recordingName_;
  QPointer<QFileDialog> dialog_;
  Clock::time_point nextTitle_{};
};

}  // namespace halden
