// SPDX-License-Identifier: GPL-2.0-or-later
#include "recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "csv_format.h"

namespace halden {
namespace {

// Bytes of text the thread gathers before one write.
constexpr std::size_t kWriteBytes = 256 * 1024;

}  // namespace

std::unique_ptr<Recorder> Recorder::start(const std::string &path, const ScalingSettings &scaling,
                                          std::int64_t startNs, std::string &error) {
  // O_TRUNC empties a file kept from before, so the file holds only this recording, header first.
  fileio::Fd fd = fileio::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (!fd.valid()) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Recorder>(new Recorder(std::move(fd), path, scaling, startNs));
}

Recorder::Recorder(fileio::Fd fd, std::string path, const ScalingSettings &scaling,
                   std::int64_t startNs)
    : fd_(std::move(fd)), path_(std::move(path)), scaling_(scaling), start_(startNs) {
  batch_.reserve(kBatchScans);
  // The wall-clock start is read here, in the caller's thread, and handed to the thread for the
  // header.
  const auto unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  thread_ = std::thread([this, micros = unixMicros.count()] { write(micros); });
}

Recorder::~Recorder() {
  // Joins the thread, so it cannot outlive the members it uses.
  finish();
}

void Recorder::handOver() {
  // With nothing taken, or once no more scans are taken, there is nothing to hand over, and the
  // lock is skipped.
  if (batch_.empty() || stopping_) return;
  std::vector<Scan> next;
  {
    std::lock_guard lock(mutex_);
    if (failedEarly_) {
      stopping_ = true;  // the thread stopped on an error: keep nothing more
      batch_.clear();
      return;
    }
    // With 1,046,000 scans queued and a full batch of 4096, the sum is 1,050,096, over the limit
    // of 1,048,576.
    if (queued_ + batch_.size() > kMaxBacklogScans) {
      // The thread is that far behind: stop now, not minutes later.
      queue_.clear();
      queued_ = 0;
      failure_ = "the disk does not keep up with the scans";
      failedEarly_ = true;
      ending_ = true;
      stopping_ = true;
      batch_.clear();
    } else {
      queued_ += batch_.size();
      queue_.push_back(std::move(batch_));
      // A batch the thread gave back is reused, so its capacity spares the loop an allocation.
      if (!emptied_.empty()) {
        next = std::move(emptied_.back());
        emptied_.pop_back();
      }
    }
  }
  wake_.notify_one();
  // next stays empty when no batch was given back; reserve then allocates.
  batch_ = std::move(next);
  batch_.reserve(kBatchScans);
}

void Recorder::stop() {
  if (stopAsked_) return;
  stopAsked_ = true;
  // handOver() must run before stopping_ is set, because it does nothing once stopping_ is true.
  handOver();
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the thread's wait sees it.
    ending_ = true;
  }
  wake_.notify_one();
}

void Recorder::finish() {
  stop();
  // A second finish(), such as the destructor's after an explicit one, finds the thread already
  // joined.
  if (thread_.joinable()) thread_.join();
}

std::string Recorder::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool Recorder::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Dropping the queue and setting failedEarly_ makes the write loop return and handOver() discard
// from then on.
void Recorder::fail(const std::string &reason) {
  std::lock_guard lock(mutex_);
  failure_ = reason;
  queue_.clear();
  queued_ = 0;
  failedEarly_ = true;
}

void Recorder::write(std::int64_t startUnixMicros) {
  pthread_setname_np(pthread_self(), "recorder");
  // Writing lines is work that may wait; an input's driver write and the
  // panel's frame may not. On Linux the nice value is the thread's own, and
  // the recording still has every processor an idle moment leaves.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  writeLines(startUnixMicros);
  // A failed close is kept only if nothing failed before, so the first reason wins.
  if (!fd_.close()) {
    const std::string reason = std::strerror(errno);
    if (failure().empty()) fail(reason);
  }
  QString reason;
  {
    std::lock_guard lock(mutex_);
    // ended_ is set before stopped() is sent, so a receiver already finds ended() true.
    ended_ = true;
    reason = QString::fromLocal8Bit(failure_);
  }
  emit stopped(reason, written_.load());
}

void Recorder::writeLines(std::int64_t startUnixMicros) {
  std::string text = csvHeader(scaling_, startUnixMicros);
  // The header is written with scanLines false, so its lines never count as scans.
  if (!writeOut(text, false)) return;
  text.clear();
  text.reserve(kWriteBytes + 1024);
  std::vector<std::vector<Scan>> work;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The last round's batches go back empty with their capacity, for handOver() to reuse.
      for (std::vector<Scan> &batch : work) {
        batch.clear();
        emptied_.push_back(std::move(batch));
      }
      work.clear();
      wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
      // Once ending_ is set the thread still drains what is queued; it returns only when the queue
      // is empty.
      if (failedEarly_ || queue_.empty()) return;  // stopped, or everything is written
      work.swap(queue_);
      // queued_ counts only waiting scans, so taking them frees room under the backlog limit at
      // once.
      queued_ = 0;
    }
    for (const std::vector<Scan> &batch : work) {
      {
        std::lock_guard lock(mutex_);
        // Checked per batch, so a failure set by handOver() stops the writing without working
        // through the rest.
        if (failedEarly_) return;  // the loop gave up on the recording
      }
      for (const Scan &scan : batch) {
        // Times in the file count from start_.
        appendCsvLine(text, scaling_, scan.ns - start_, scan);
        // Text goes out in chunks of about 256 KiB; the extra 1024 reserved holds the line that
        // crosses the mark.
        if (text.size() >= kWriteBytes) {
          if (!writeOut(text, true)) return;
          text.clear();
        }
      }
    }
    if (!text.empty() && !writeOut(text, true)) return;
    text.clear();
    // wrote() is sent once per drained queue, not per chunk.
    emit wrote(written_.load());
  }
}

bool Recorder::writeOut(const std::string &text, bool scanLines) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A write cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO.
    const int error = n < 0 ? errno : EIO;
    // Keep the complete lines that went out; cut a partial one off.
    std::size_t complete = 0;
    std::uint64_t lines = 0;
    // With done 25 and newlines at 9 and 19, complete is 20 and lines is 2; the 5 bytes after are
    // cut off.
    for (std::size_t i = 0; i < done; ++i) {
      if (text[i] == '\n') {
        complete = i + 1;
        ++lines;
      }
    }
    // fileEnd_ is where this text began, so the cut falls at the end of its last complete line.
    if (complete < done) (void)::ftruncate(fd_.get(), fileEnd_ + static_cast<off_t>(complete));
    fileEnd_ += static_cast<std::int64_t>(complete);
    if (scanLines) written_ += lines;
    fail(std::strerror(error));
    return false;
  }
  fileEnd_ += static_cast<std::int64_t>(done);
  if (scanLines) {
    // Each newline in the written text counts as one scan written.
    written_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return true;
}

}  // namespace halden
