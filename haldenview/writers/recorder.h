// SPDX-License-Identifier: GPL-2.0-or-later
// Recording to a CSV file: the acquisition loop hands the scans chosen over
// in batches without waiting, and a thread of the recording's own turns them
// into lines and writes them, so a slow or full disk never holds the loop
// back, and stopping never waits for the disk. The thread owns its counts
// and reports them back only as values in queued signals, as the board
// writer does: its progress after each write, the end of the recording with
// its reason. A write that fails, and a file that is deleted while it is
// written, stop the recording with the reason and leave the file ending with
// a complete line. Each side alone decides what it may: the thread stops on
// a failed write, the loop gives the recording up when the disk falls too
// far behind; each tells the other by a flag only it sets, and the reason
// the recording ends with is the first of the two (see end()).
#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "csv_format.h"
#include "hdf5_recording.h"
#include "safe_file.h"
#include "scaling.h"
#include "scan.h"

namespace halden {

// The file as the thread last reported it.
struct RecordingProgress {
  std::uint64_t scans = 0;  // lines of scans in the file
  std::uint64_t bytes = 0;  // bytes in the file, all of them whole lines
  std::uint64_t done = 0;   // scans handed over that are written or left out
};

// How a recording ended: why it stopped on its own (empty when it was asked
// to stop) and the file as it was left.
struct RecordingEnd {
  std::string reason;
  RecordingProgress file;
};

class Recorder : public QObject {
  Q_OBJECT
 public:
  // Batches up to this many scans in the loop before handing them over.
  static constexpr std::size_t kBatchScans = 4096;
  // Scans handed over and not yet written beyond this (about 120 MB of
  // them): the disk does not keep up, and the recording stops rather than
  // grow without bound.
  static constexpr std::uint64_t kMaxBacklogScans = 2 << 20;
  // The reason a recording given up for its backlog ends with.
  static constexpr char kGivenUpReason[] = "the disk does not keep up with the scans";

  // Creates or empties the regular file `path` (not a FIFO or device, not
  // through another user's link) and starts the thread; on failure returns
  // null with the reason in `error`. Scans taken before `startNs` are not
  // kept; the first one kept is scan 0 of the recording. The seconds count
  // from `startNs`, or, for the scans of a stream (`timing`), from the
  // stream's start, as its header says. A name ending in ".h5" is recorded
  // as HDF5 (hdf5_recording.h): the codes of a stream's scans, whose times
  // the row numbers and the rate give, so it takes a stream, a range of
  // channels and every scan, and no input byte.
  static std::unique_ptr<Recorder> start(const std::string &path, const ScalingSettings &scaling,
                                         const RecordChoice &choice, std::int64_t startNs,
                                         std::string &error,
                                         const std::optional<StreamTiming> &timing = std::nullopt);
  // Before the stream a recording to `path` of `channels` channels will
  // take starts: an HDF5 file's first costs (its code loaded and run the
  // first time, slow under emulation) are paid then, not out of the
  // board's buffer. Nothing for CSV, nothing kept or said.
  static void warmUp(const std::string &path, int channels, double scansPerSecond);
  ~Recorder() override;
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // In the loop: keeps the scan for the thread when it is one of those
  // chosen; no lock, no system call unless a batch is full.
  void take(const Scan &scan) {
    if (scan.ns < start_ || stopping_) return;
    if (!numbered_) {
      first_ = scan.number;
      numbered_ = true;
    }
    const std::uint64_t number = scan.number - first_;
    // A stream's ending is told whichever scans are chosen.
    if (number % every_ != 0 && !scan.streamEnd) return;
    batch_.push_back(scan);
    batch_.back().number = number;
    ++taken_;
    if (!scan.failed()) ++linesTaken_;
    if (batch_.size() >= kBatchScans) handOver();
  }
  // Hands the scans taken so far to the thread (the loop calls it once per
  // display frame).
  void handOver();
  // Hands over the rest and asks the thread to write it and end, without
  // waiting for it; stopped() follows once the file is complete and closed.
  // Later scans are not kept.
  void stop();
  // stop(), then waits for the thread and closes the file: how it ended.
  const RecordingEnd &finish();

  // In the loop, as far as the loop knows: why the recording stopped on its
  // own (empty if it did not, or not yet as far as the thread has told),
  // final once finish() has returned.
  std::string failure() const;
  bool failed() const { return givenUp_ || writerStopped_ || !failure().empty(); }
  // The thread has ended, or is about to: stopped() has been sent, maybe
  // before anyone listened.
  bool ended() const;
  // The file as the thread last reported it (progress() taken in by the
  // loop's events, or finish()).
  std::uint64_t scansWritten() const { return reported_.scans; }
  std::uint64_t bytesWritten() const { return reported_.bytes; }
  // In the loop: the scans taken whose lines are still to be written (or
  // left out, for a failed scan), as far as the thread has reported, and
  // the lines taken so far.
  std::uint64_t backlog() const { return taken_ - reported_.done; }
  std::uint64_t linesTaken() const { return linesTaken_; }
  bool stopAsked() const { return stopAsked_; }
  const std::string &path() const { return path_; }

 signals:
  // From the thread after each write, and once more when it ends: the file
  // so far. The recorder takes it in through the loop's events (a queued
  // connection of its own), which scansWritten(), bytesWritten() and
  // backlog() then tell.
  void progress(const halden::RecordingProgress &file);
  // From the thread, once, when it ends: why it stopped on its own (empty
  // when it was asked to), and the scans whose lines are in the file.
  void stopped(const QString &reason, std::uint64_t scans);
  // From the loop, at once, when it gives the recording up because the
  // disk has fallen too far behind: the thread may be held in a write for
  // as long as the disk takes nothing, and stopped() comes only after it.
  // The scans whose lines are in the file as last reported (the write held
  // up may still add some).
  void givenUp(const QString &reason, std::uint64_t scans);

 private:
  Recorder(fileio::Fd fd, std::unique_ptr<recording::Hdf5Recording> hdf5, std::string path,
           const ScalingSettings &scaling, const RecordChoice &choice, std::int64_t startNs,
           const std::optional<StreamTiming> &timing);
  void write(std::int64_t startUnixMicros);  // the thread
  void writeLines(std::int64_t startUnixMicros);
  void writeHdf5();
  // The thread's next batches, the emptied ones given back; false when
  // nothing more is written. `last`: nothing comes after them.
  bool nextBatches(std::vector<std::vector<Scan>> &work, bool &last);
  // The loop gave up on the recording, or the thread stopped on an error:
  // nothing more is written.
  bool nothingMoreIsWritten() const;
  // Writes all of `text` (the header, or lines holding `scanLines` lines of
  // scans); false on an error.
  bool writeOut(const std::string &text, std::uint64_t scanLines);
  // After a batch of writes: false, and the recording stopped, when no name
  // leads to the file any more (it, or its folder, was deleted).
  bool stillThere();
  // The thread stops on an error: the first one is the reason.
  void fail(const std::string &reason);
  // The thread's end: the reason the recording ends with. Given up by the
  // loop, the recording ends for that, whatever the write held up then
  // met: it was told as the reason at once.
  RecordingEnd end() const;

  fileio::Fd fd_;
  std::unique_ptr<recording::Hdf5Recording> hdf5_;  // instead of fd_ for a .h5 name
  std::string path_;
  ScalingSettings scaling_;
  RecordChoice choice_;
  std::uint64_t every_;
  std::int64_t start_;
  std::optional<StreamTiming> timing_;
  std::int64_t origin_;  // where the seconds count from
  // The loop's, unlocked:
  std::vector<Scan> batch_;
  std::uint64_t first_ = 0;  // the panel's number of the recording's scan 0
  bool numbered_ = false;
  std::uint64_t taken_ = 0;       // scans handed over or in batch_
  std::uint64_t linesTaken_ = 0;  // of them, those that read (a line each)
  bool stopping_ = false;         // no more scans are taken
  bool stopAsked_ = false;        // stop() has been called
  bool givenUp_ = false;          // the loop gave the recording up
  bool writerStopped_ = false;    // the thread was found stopped on an error
  RecordingProgress reported_;    // the newest progress() taken in
  std::optional<RecordingEnd> end_;
  std::future<RecordingEnd> ending_;  // the thread's end, once it is there

  mutable std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable wake_;
  std::vector<std::vector<Scan>> queue_;
  std::vector<std::vector<Scan>> emptied_;  // batches given back for reuse
  bool stopAskedOfThread_ = false;          // the loop's: nothing comes after the queue
  bool abandoned_ = false;                  // the loop's: given up, nothing more is written
  bool threadFailed_ = false;               // the thread's: stopped on an error

  // The thread's alone; the loop learns them from progress() and stopped().
  std::uint64_t written_ = 0;  // lines of scans in the file
  std::uint64_t done_ = 0;     // scans taken that are written or left out
  std::uint64_t fileEnd_ = 0;  // bytes of complete lines in the file
  std::string failure_;        // why it stopped on its own
  std::promise<RecordingEnd> ended_;
  std::thread thread_;
};

}  // namespace halden
