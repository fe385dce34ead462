// SPDX-License-Identifier: GPL-2.0-or-later
// Recording to a CSV file: the acquisition loop hands every scan over in
// batches without waiting, and a writer thread of the recording's own turns
// them into lines and writes them, so a slow or full disk never holds the
// loop back. A write that fails stops the recording with its reason and
// leaves the file ending with a complete line.
#pragma once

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
#include "scan_history.h"

namespace halden {

// One acquisition pass: its time (steady-clock nanoseconds), the sixteen
// samples and the digital input byte.
struct Scan {
  std::int64_t ns = 0;
  Samples samples{};
  std::uint8_t input = 0;
};

// The file's text: comment lines with the board, the start time and the
// scaling, the column names, then one line per scan.
std::string csvHeader(const ScalingSettings &scaling, std::int64_t startUnixMicros);
// Seconds since the start with microseconds, 16 codes, 16 volts, the input
// byte; a decimal point whatever the locale. Appends to `out`.
void appendCsvLine(std::string &out, const ScalingSettings &scaling, std::int64_t sinceStartNs,
                   const Scan &scan);

class Recorder {
 public:
  // Batches up to this many scans in the loop before handing them over.
  static constexpr std::size_t kBatchScans = 4096;
  // Scans waiting for the writer beyond this: the disk does not keep up,
  // and the recording stops rather than grow without bound.
  static constexpr std::size_t kMaxBacklogScans = 1 << 20;

  // Creates or empties the regular file `path` (not a FIFO or device, not
  // through another user's link) and starts the writer; on failure returns
  // null with the reason in `error`. Scans taken before `startNs` are not kept.
  static std::unique_ptr<Recorder> start(const std::string &path, const ScalingSettings &scaling,
                                         std::int64_t startNs, std::string &error);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // In the loop: keeps the scan for the writer; no lock, no system call
  // unless a batch is full.
  void take(const Scan &scan) {
    if (scan.ns < start_ || stopping_.load(std::memory_order_relaxed)) return;
    batch_.push_back(scan);
    if (batch_.size() >= kBatchScans) handOver();
  }
  // Hands the scans taken so far to the writer (the loop calls it once per
  // display frame).
  void handOver();
  // Hands over the rest, lets the writer finish, closes the file. Waits for
  // the writer, which is done at once unless the disk is slow.
  void finish();

  // The writer stopped on an error; failure() then says why.
  bool failed() const { return failed_.load(); }
  std::string failure() const;
  // Scans whose lines are in the file.
  std::uint64_t scansWritten() const { return written_.load(); }
  const std::string &path() const { return path_; }

 private:
  Recorder(fileio::Fd fd, std::string path, const ScalingSettings &scaling, std::int64_t startNs);
  void write(std::int64_t startUnixMicros);  // the writer thread
  // Writes all of `text` (scan lines, or the header); false on an error.
  bool writeOut(const std::string &text, bool scanLines);
  void fail(const std::string &reason);

  fileio::Fd fd_;
  std::string path_;
  ScalingSettings scaling_;
  std::int64_t start_;
  std::vector<Scan> batch_;  // the loop's, unlocked

  mutable std::mutex mutex_;  // guards what follows, shared with the writer
  std::condition_variable wake_;
  std::vector<std::vector<Scan>> queue_;
  std::vector<std::vector<Scan>> emptied_;  // batches given back for reuse
  std::size_t queued_ = 0;                  // scans in queue_
  bool ending_ = false;
  std::string failure_;

  std::atomic<bool> stopping_{false};  // no more scans are taken
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> written_{0};
  std::int64_t fileEnd_ = 0;  // the writer's: bytes of complete lines in the file
  std::thread writer_;
};

}  // namespace halden
