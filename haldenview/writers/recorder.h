// SPDX-License-Identifier: GPL-2.0-or-later
// Recording to a CSV file: the acquisition loop hands the scans chosen over
// in batches without waiting, and a thread of the recording's own turns them
// into lines and writes them, so a slow or full disk never holds the loop
// back, and stopping never waits for the disk: the thread writes what is
// left and then reports back with a signal carrying values, the end of the
// recording with its reason. A write that fails, and a file that is deleted
// while it is written, stop the recording with the reason and leave the file
// ending with a complete line.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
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

class Recorder : public QObject {
  Q_OBJECT
 public:
  // Batches up to this many scans in the loop before handing them over.
  static constexpr std::size_t kBatchScans = 4096;
  // Scans handed over and not yet written beyond this (about 120 MB of
  // them): the disk does not keep up, and the recording stops rather than
  // grow without bound.
  static constexpr std::uint64_t kMaxBacklogScans = 2 << 20;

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
  // stop(), then waits for the thread and closes the file.
  void finish();

  // Once the thread has ended (after finish(), or once stopped() has come):
  // why it stopped on its own (empty if it did not) and the scans whose
  // lines are in the file. The counts may also be read while it runs.
  std::string failure() const;
  bool failed() const { return !failure().empty(); }
  // The thread has ended, or is about to: stopped() has been sent, maybe
  // before anyone listened.
  bool ended() const;
  std::uint64_t scansWritten() const { return written_.load(); }
  // Bytes in the file, all of them whole lines.
  std::uint64_t bytesWritten() const { return fileEnd_.load(); }
  // In the loop: the scans taken whose lines are still to be written (or
  // left out, for a failed scan), and the lines taken so far.
  std::uint64_t backlog() const { return taken_ - done_.load(); }
  std::uint64_t linesTaken() const { return linesTaken_; }
  bool stopAsked() const { return stopAsked_; }
  const std::string &path() const { return path_; }

 signals:
  // From the thread, once, when it ends: why it stopped on its own (empty
  // when it was asked to), and the scans whose lines are in the file.
  void stopped(const QString &reason, std::uint64_t scans);
  // From the loop, at once, when it gives the recording up because the
  // disk has fallen too far behind: the thread may be held in a write for
  // as long as the disk takes nothing, and stopped() comes only after it.
  // The scans whose lines are in the file so far (the write held up may
  // still add some).
  void givenUp(const QString &reason, std::uint64_t scans);

 private:
  Recorder(fileio::Fd fd, std::unique_ptr<recording::Hdf5Recording> hdf5, std::string path,
           const ScalingSettings &scaling, const RecordChoice &choice, std::int64_t startNs,
           const std::optional<StreamTiming> &timing);
  void write(std::int64_t startUnixMicros);  // the thread
  void writeLines(std::int64_t startUnixMicros);
  void writeHdf5();
  // The thread's next batches, the emptied ones given back; false when the
  // recording stopped on an error. `last`: nothing comes after them.
  bool nextBatches(std::vector<std::vector<Scan>> &work, bool &last);
  // The loop gave up on the recording (the disk fell too far behind), or the
  // thread stopped on an error: nothing more is written.
  bool nothingMoreIsWritten() const;
  // Writes all of `text` (the header, or lines holding `scanLines` lines of
  // scans); false on an error.
  bool writeOut(const std::string &text, std::uint64_t scanLines);
  // After a batch of writes: false, and the recording stopped, when no name
  // leads to the file any more (it, or its folder, was deleted).
  bool stillThere();
  void fail(const std::string &reason);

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

  mutable std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable wake_;
  std::vector<std::vector<Scan>> queue_;
  std::vector<std::vector<Scan>> emptied_;  // batches given back for reuse
  bool ending_ = false;
  bool failedEarly_ = false;  // the recording stopped on its own: nothing more is handed over
  bool ended_ = false;
  std::string failure_;

  std::atomic<std::uint64_t> written_{0};  // lines of scans in the file
  std::atomic<std::uint64_t> done_{0};     // scans taken that are written or left out
  std::atomic<std::uint64_t> fileEnd_{0};  // bytes of complete lines in the file
  std::thread thread_;
};

}  // namespace halden
