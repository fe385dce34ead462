// SPDX-License-Identifier: GPL-2.0-or-later
// Recording to a CSV file: the acquisition loop hands every scan over in
// batches without waiting, and a thread of the recording's own turns them
// into lines and writes them, so a slow or full disk never holds the loop
// back. The thread reports back with signals carrying values: the scans
// written so far, and the end of the recording with its reason. A write that
// fails stops the recording with its reason and leaves the file ending with
// a complete line.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "safe_file.h"
#include "scaling.h"
#include "scan.h"

namespace halden {

class Recorder : public QObject {
  Q_OBJECT
 public:
  // Batches up to this many scans in the loop before handing them over.
  static constexpr std::size_t kBatchScans = 4096;
  // Scans handed over and not yet taken by the thread beyond this: the disk
  // does not keep up, and the recording stops rather than grow without
  // bound. The thread may be writing as many again that it took before.
  static constexpr std::size_t kMaxBacklogScans = 1 << 20;

  // Creates or empties the regular file `path` (not a FIFO or device, not
  // through another user's link) and starts the thread; on failure returns
  // null with the reason in `error`. Scans taken before `startNs` are not kept.
  static std::unique_ptr<Recorder> start(const std::string &path, const ScalingSettings &scaling,
                                         std::int64_t startNs, std::string &error);
  ~Recorder() override;
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // In the loop: keeps the scan for the thread; no lock, no system call
  // unless a batch is full.
  void take(const Scan &scan) {
    if (scan.ns < start_ || stopping_) return;
    batch_.push_back(scan);
    if (batch_.size() >= kBatchScans) handOver();
  }
  // Hands the scans taken so far to the thread (the loop calls it once per
  // display frame).
  void handOver();
  // Hands over the rest and asks the thread to write it and end; stopped()
  // follows once the file is complete. Later scans are not kept.
  void stop();
  // stop(), then waits for the thread and closes the file.
  void finish();

  // Once the thread has ended (after finish(), or once stopped() has come):
  // why it stopped on its own (empty if it did not) and the scans whose
  // lines are in the file. scansWritten() may also be read while it runs.
  std::string failure() const;
  bool failed() const { return !failure().empty(); }
  // The thread has ended, or is about to: stopped() has been sent, maybe
  // before anyone listened.
  bool ended() const;
  std::uint64_t scansWritten() const { return written_.load(); }
  const std::string &path() const { return path_; }

 signals:
  // From the thread: the scans whose lines are in the file so far.
  void wrote(std::uint64_t scans);
  // From the thread, once, when it ends: why it stopped on its own (empty
  // when it was asked to), and the scans whose lines are in the file.
  void stopped(const QString &reason, std::uint64_t scans);

 private:
  Recorder(fileio::Fd fd, std::string path, const ScalingSettings &scaling, std::int64_t startNs);
  void write(std::int64_t startUnixMicros);  // the thread
  void writeLines(std::int64_t startUnixMicros);
  // Writes all of `text` (scan lines, or the header); false on an error.
  bool writeOut(const std::string &text, bool scanLines);
  void fail(const std::string &reason);

  fileio::Fd fd_;
  std::string path_;
  ScalingSettings scaling_;
  std::int64_t start_;
  std::vector<Scan> batch_;  // the loop's, unlocked
  bool stopping_ = false;    // the loop's: no more scans are taken
  bool stopAsked_ = false;   // the loop's: stop() has been called

  mutable std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable wake_;
  std::vector<std::vector<Scan>> queue_;
  std::vector<std::vector<Scan>> emptied_;  // batches given back for reuse
  std::size_t queued_ = 0;                  // scans in queue_
  bool ending_ = false;
  bool failedEarly_ = false;  // the thread stopped: the loop stops handing over
  bool ended_ = false;
  std::string failure_;

  std::atomic<std::uint64_t> written_{0};
  std::int64_t fileEnd_ = 0;  // the thread's: bytes of complete lines in the file
  std::thread thread_;
};

}  // namespace halden
