// SPDX-License-Identifier: GPL-2.0-or-later
// What the panel offers besides its own controls: the chart window and
// recording to a CSV file, reached from the panel's context menu, their
// shortcuts (Ctrl+G, Ctrl+R) and the command line. While recording, the
// panel's title says so and counts the scans written, once a second; after
// it, the title keeps the file's name and the final count, or why the
// recording stopped on its own, which standard error is also told.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chart.h"
#include "csv_format.h"
#include "frame_gate.h"
#include "record_dialog.h"
#include "recorder.h"
#include "recording_indicator.h"

namespace halden {

class ChartAndRecording : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  // Scans waiting for the disk from this many on are shown in the title.
  static constexpr std::uint64_t kShownBacklog = 1 << 16;

  // The chart's repaints wait for the display frames at `gate`, as the panel's do.
  ChartAndRecording(QWidget &panel, const ScalingSettings &scaling, FrameGate &gate);
  ~ChartAndRecording() override;

  // In the loop, once per pass, with the pass's scan. A scan the board
  // failed is not drawn: the chart breaks its traces there and marks it.
  // The chart's memory is kept whether it is open or not, so it opens on
  // the scans already made.
  void take(const Scan &scan) {
    if (scan.failed()) {
      levels_.pushFailed(scan.ns);
    } else {
      levels_.push(scan.ns, scan.samples);
    }
    if (recorder_) recorder_->take(scan);
  }
  const MinMaxLevels &levels() const { return levels_; }
  // Once per display frame: the chart is drawn, the recording handed to its
  // thread, the title brought up to date once a second.
  void present(Clock::time_point now);

  // What the board has: the chart and the recording offer only its A/D
  // channels, and record the input byte only from an input port it has. Set
  // before either starts.
  void setBoard(const BoardShape &shape) {
    adChannels_ = shape.adChannels;
    inputPort_ = shape.inputPort;
  }
  // Opens the chart where the last run left it, or else beside the panel,
  // inside the panel's screen.
  void openChart();
  // The stream the scans come from, while there is one: a recording started
  // meanwhile times its scans by it, as its header says.
  void setStreamTiming(const std::optional<StreamTiming> &timing) { timing_ = timing; }
  // What the record dialog offers at first (the command line's choice).
  void setRecordChoice(const RecordChoice &choice) { choice_ = choice; }
  // Starts recording to `path` (its bytes as they are) at once; false with
  // the reason shown in the title, and in `error` as a line for standard
  // error ("cannot record to PATH: reason"), when the file cannot be made
  // or a chosen channel is one the board lacks (every channel, chosen
  // unless told, stands for every one it has).
  bool startRecording(const std::string &path, const RecordChoice &choice, std::string &error);
  // Asks the recording to end without waiting for the disk: the title says
  // it is finishing until the file is complete and closed.
  void stopRecording();
  // Ends the recording and waits until its file is complete.
  void finishRecording();
  // Ends the recording and closes the chart (the panel is closing).
  void finish();
  // The panel is closing and the loop goes on serving it meanwhile: the
  // chart closes, and the recording is asked to end without waiting for
  // it; recordingEnded() follows once its file is complete.
  void close();
  bool recording() const { return recorder_ != nullptr; }

  ChartWindow *chart() const { return chart_.get(); }
  // The recording, also while it finishes; null once its file is closed.
  Recorder *recorder() const { return recorder_.get(); }
  QAction &chartAction() { return chartAction_; }
  QAction &recordAction() { return recordAction_; }
  QMenu &menu() { return menu_; }
  RecordDialog *recordDialog() const { return dialog_; }

 signals:
  void recordingEnded();
  // While recording, with the title; once more, final, when it has ended.
  void recordingShown(const halden::RecordingShown &shown);

 private:
  void placeChart();
  // The chart's place and span are kept for the next run, and it goes.
  void closeChart();
  void toggleRecording();
  void askForFile();
  // The recording has ended, as asked or on its own (`failure` says why),
  // with `scans` in its file: the title says how.
  void endRecording(const QString &failure, std::uint64_t scans);
  // The loop has given the recording up, its thread maybe still held in a
  // write: standard error and the title say so at once.
  void tellGivenUp(const QString &reason, std::uint64_t scans);
  void showIndicator(Clock::time_point now, bool recording);
  void showTitle(Clock::time_point now);

  QWidget &panel_;
  const ScalingSettings &scaling_;
  FrameGate &gate_;
  QString baseTitle_;
  int adChannels_ = kChannels;
  bool inputPort_ = true;
  QAction chartAction_;
  QAction recordAction_;
  QMenu menu_;
  MinMaxLevels levels_;
  std::unique_ptr<ChartWindow> chart_;
  std::unique_ptr<Recorder> recorder_;
  RecordChoice choice_;
  std::optional<StreamTiming> timing_;
  std::uint64_t recordings_ = 0;  // numbers each recording, to tell its signals from an older one's
  QString recordingName_;
  Clock::time_point recordingStart_{};
  QPointer<RecordDialog> dialog_;
  Clock::time_point nextTitle_{};
};

}  // namespace halden
