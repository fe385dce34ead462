// SPDX-License-Identifier: GPL-2.0-or-later
#include "recorder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "safe_file.h"

namespace halden {
namespace {

// Bytes of text the writer gathers before one write.
constexpr std::size_t kWriteBytes = 256 * 1024;

template <class Number>
void append(std::string &out, Number value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

// The shortest text that reads back as the same float, never with an
// exponent: exact, and what a spreadsheet takes as a plain number.
void appendVolts(std::string &out, float volts) {
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, volts, std::chars_format::fixed);
  out.append(text, end);
}

// Microseconds, as seconds with six decimals.
void appendSeconds(std::string &out, std::int64_t micros) {
  if (micros < 0) {
    out += '-';
    micros = -micros;
  }
  append(out, micros / 1'000'000);
  char fraction[8];
  std::int64_t rest = micros % 1'000'000;
  for (int i = 6; i >= 1; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  fraction[0] = '.';
  out.append(fraction, 7);
}

std::string isoTime(std::int64_t unixMicros) {
  const std::time_t seconds = unixMicros / 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06lldZ",
                static_cast<long long>(unixMicros % 1'000'000));
  return text;
}

}  // namespace

std::string csvHeader(const ScalingSettings &scaling, std::int64_t startUnixMicros) {
  std::string out = "# Haldenview recording of the Halden data-acquisition board at 0x280\n";
  out += "# start " + isoTime(startUnixMicros) + "\n";
  out += "# scaling ADMAX=";
  appendVolts(out, scaling.adMax);
  out += " ADMIN=";
  appendVolts(out, scaling.adMin);
  out += ": volts = (code + 32768) * ";
  appendVolts(out, scaling.adStep);
  out += " + ";
  appendVolts(out, scaling.adMin);
  out += "\nseconds";
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < kChannels; ++c) {
      out += ',';
      out += kind;
      append(out, c);
    }
  }
  out += ",input\n";
  return out;
}

void appendCsvLine(std::string &out, const ScalingSettings &scaling, std::int64_t sinceStartNs,
                   const Scan &scan) {
  appendSeconds(out, sinceStartNs / 1000);
  for (const std::int16_t sample : scan.samples) {
    out += ',';
    append(out, sample);
  }
  for (const std::int16_t sample : scan.samples) {
    out += ',';
    appendVolts(out, adToVolts(scaling, sample));
  }
  out += ',';
  append(out, static_cast<unsigned>(scan.input));
  out += '\n';
}

std::unique_ptr<Recorder> Recorder::start(const std::string &path, const ScalingSettings &scaling,
                                          std::int64_t startNs, std::string &error) {
  fileio::Fd fd = fileio::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<Recorder>(new Recorder(std::move(fd), path, scaling, startNs));
}

Recorder::Recorder(fileio::Fd fd, std::string path, const ScalingSettings &scaling,
                   std::int64_t startNs)
    : fd_(std::move(fd)), path_(std::move(path)), scaling_(scaling), start_(startNs) {
  batch_.reserve(kBatchScans);
  const auto unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  writer_ = std::thread([this, micros = unixMicros.count()] { write(micros); });
}

Recorder::~Recorder() {
  finish();
}

void Recorder::handOver() {
  if (batch_.empty()) return;
  std::vector<Scan> next;
  {
    std::lock_guard lock(mutex_);
    if (queued_ + batch_.size() > kMaxBacklogScans) {
      queue_.clear();  // the writer is that far behind: stop now, not minutes later
      queued_ = 0;
      batch_.clear();
      failure_ = "the disk does not keep up with the scans";
      stopping_ = true;
      failed_ = true;
      return;
    }
    queued_ += batch_.size();
    queue_.push_back(std::move(batch_));
    if (!emptied_.empty()) {
      next = std::move(emptied_.back());
      emptied_.pop_back();
    }
  }
  wake_.notify_one();
  batch_ = std::move(next);
  batch_.reserve(kBatchScans);
}

void Recorder::finish() {
  if (!writer_.joinable()) return;
  if (!stopping_) handOver();
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (!fd_.close() && !failed_) fail(std::strerror(errno));
}

std::string Recorder::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Recorder::fail(const std::string &reason) {
  std::lock_guard lock(mutex_);
  failure_ = reason;
  queue_.clear();
  queued_ = 0;
  stopping_ = true;
  failed_ = true;
}

void Recorder::write(std::int64_t startUnixMicros) {
  // Writing lines is work that may wait; an input's driver write and the
  // panel's frame may not. On Linux the nice value is the thread's own, and
  // the recording still has every processor an idle moment leaves.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::string text = csvHeader(scaling_, startUnixMicros);
  if (!writeOut(text, false)) return;
  text.clear();
  text.reserve(kWriteBytes + 1024);
  std::vector<std::vector<Scan>> work;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (std::vector<Scan> &batch : work) {
        batch.clear();
        emptied_.push_back(std::move(batch));
      }
      work.clear();
      wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
      if (queue_.empty()) return;  // ending, and everything is written
      work.swap(queue_);
      queued_ = 0;
    }
    for (const std::vector<Scan> &batch : work) {
      for (const Scan &scan : batch) {
        appendCsvLine(text, scaling_, scan.ns - start_, scan);
        if (text.size() >= kWriteBytes) {
          if (!writeOut(text, true)) return;
          text.clear();
        }
      }
    }
    if (!text.empty() && !writeOut(text, true)) return;
    text.clear();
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
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // Keep the complete lines that went out; cut a partial one off.
    std::size_t complete = 0;
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < done; ++i) {
      if (text[i] == '\n') {
        complete = i + 1;
        ++lines;
      }
    }
    if (complete < done) (void)::ftruncate(fd_.get(), fileEnd_ + static_cast<off_t>(complete));
    fileEnd_ += static_cast<std::int64_t>(complete);
    if (scanLines) written_ += lines;
    fail(std::strerror(error));
    return false;
  }
  fileEnd_ += static_cast<std::int64_t>(done);
  if (scanLines) {
    written_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return true;
}

}  // namespace halden
