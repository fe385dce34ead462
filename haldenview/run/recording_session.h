// SPDX-License-Identifier: GPL-2.0-or-later
// A recording from the panel, from its start to its end: the recorder it
// runs, and what the panel says of it. While recording, the panel's title
// says so and counts the scans written, once a second, from the recorder's
// reports; after it, the title keeps the file's name and the final count, or
// why the recording stopped on its own, which standard error is also told.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board.h"
#include "csv_format.h"
#include "loop_guards.h"
#include "record_choice.h"
#include "recorder.h"
#include "recording_indicator.h"
#include "scaling.h"
#include "scan.h"

namespace halden {

class RecordingSession : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  // Scans waiting for the disk from this many on are shown in the title.
  static constexpr std::uint64_t kShownBacklog = 1 << 16;

  // The title said is `panel`'s, after the one it has now.
  RecordingSession(QWidget &panel, const ScalingSettings &scaling);
  // Ends the recording and waits until its file is complete.
  ~RecordingSession() override;

  // In the loop, once per pass, with the pass's scan.
  void take(const Scan &scan) {
    if (recorder_) recorder_->take(scan);
  }
  // Once per display frame: the scans handed to the recording's thread, the
  // title brought up to date once a second.
  void present(Clock::time_point now);

  // What the board has: only its A/D channels are recorded, and the input
  // byte only from an input port it has. Set before a recording starts.
  void setBoard(const BoardShape &shape) {
    adChannels_ = shape.adChannels;
    inputPort_ = shape.inputPort;
  }
  int adChannels() const { return adChannels_; }
  // The stream the scans come from, while there is one: a recording started
  // meanwhile times its scans by it, as its header says.
  void setStreamTiming(const std::optional<StreamTiming> &timing) { timing_ = timing; }

  // Before a stream starts that a recording to `path` of the chosen
  // channels will then take: what the recording first runs is run now
  // (Recorder::warmUp), while no board's buffer fills meanwhile.
  void warmUp(const std::string &path, const RecordChoice &choice, double scansPerSecond) const;
  // Starts recording to `path` (its bytes as they are) at once; false with
  // the reason shown in the title, and in `error` as a line for standard
  // error ("cannot record to PATH: reason"), when the file cannot be made
  // or a chosen channel is one the board lacks (every channel, chosen
  // unless told, stands for every one it has).
  bool start(const std::string &path, const RecordChoice &choice, std::string &error);
  // Asks the recording to end without waiting for the disk: the title says
  // it is finishing until the file is complete and closed.
  void stop();
  // Ends the recording and waits until its file is complete.
  void finish();
  // The panel is closing and the loop goes on serving it meanwhile: the
  // recording is asked to end without waiting for it; ended() follows once
  // its file is complete.
  void close();
  bool recording() const { return recorder_ != nullptr; }
  // The recording, also while it finishes; null once its file is closed.
  Recorder *recorder() const { return recorder_.get(); }

 signals:
  void started();
  // Asked to end: it finishes at the disk's pace.
  void stopping();
  void ended();
  // While recording, with the title; once more, final, when it has ended.
  void recordingShown(const halden::RecordingShown &shown);

 private:
  // The recording has ended, as asked or on its own (`failure` says why),
  // with `scans` in its file: the title says how.
  void end(const QString &failure, std::uint64_t scans);
  // The loop has given the recording up, its thread maybe still held in a
  // write: standard error and the title say so at once.
  void tellGivenUp(const QString &reason, std::uint64_t scans);
  void showIndicator(Clock::time_point now, bool recording);
  void showTitle(Clock::time_point now);

  QWidget &panel_;
  const ScalingSettings &scaling_;
  QString baseTitle_;
  int adChannels_ = kChannels;
  bool inputPort_ = true;
  std::unique_ptr<Recorder> recorder_;
  std::optional<StreamTiming> timing_;
  RecordingNumbers recordings_;  // to tell a recording's signals from an older one's
  QString recordingName_;
  Clock::time_point recordingStart_{};
  Clock::time_point nextTitle_{};
};

}  // namespace halden
