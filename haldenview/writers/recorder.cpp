// SPDX-License-Identifier: GPL-2.0-or-later
#include "recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "text.h"

namespace halden {
namespace {

// Bytes of text the thread gathers before one write.
constexpr std::size_t kWriteBytes = 256 * 1024;

// The lines of scans among the first `size` bytes of `text`, whole lines
// only: the others are comments, which start with '#'.
std::uint64_t scanLinesIn(const std::string &text, std::size_t size) {
  std::uint64_t lines = 0;
  bool comment = false;
  bool lineStart = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (lineStart) comment = text[i] == '#';
    lineStart = text[i] == '\n';
    if (lineStart && !comment) ++lines;
  }
  return lines;
}

std::string failedScanReason(int status) {
  return "zebADScan returned error code " + std::to_string(status);
}

// The stream is started again at once: the lines after its gap are its scans.
std::string streamEndReason(int status) {
  return status == ZEB_ERR_OVERRUN
             ? std::string("overrun, the panel fell behind the board's buffer; streaming again")
             : "zebADStreamRead returned error code " + std::to_string(status) +
                   "; streaming again";
}

std::optional<std::uint64_t> lostScans(const Scan &end) {
  if (end.lost == Scan::kLostUnknown) return std::nullopt;
  return end.lost;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::start(const std::string &path, const ScalingSettings &scaling,
                                          const RecordChoice &choice, std::int64_t startNs,
                                          std::string &error,
                                          const std::optional<StreamTiming> &timing) {
  if (!path.ends_with(".h5")) {  // as warmUp() tells the two apart
    fileio::Fd fd = fileio::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, error);
    if (!fd.valid()) return nullptr;
    return std::unique_ptr<Recorder>(
        new Recorder(std::move(fd), nullptr, path, scaling, choice, startNs, timing));
  }
  // The file's rows are numbered scans of one range of channels, timed by
  // the stream's rate: what does not fit is refused before the file is made.
  int low = 0;
  while (low < kChannels && !choice.channels[low]) ++low;
  int high = kChannels - 1;
  while (high > low && !choice.channels[high]) --high;
  if (!timing) {
    error = "an HDF5 recording needs a stream (--rate, or the menu's Stream at a fixed rate)";
  } else if (choice.every > 1) {
    error = "an HDF5 recording keeps every scan";
  } else if (low == kChannels || static_cast<int>(choice.channels.count()) != high - low + 1) {
    error = "an HDF5 recording takes one range of channels, such as 0-3";
  }
  if (!error.empty()) return nullptr;
  recording::Hdf5Header header;
  header.scansPerSecond = timing->scansPerSecond;
  header.firstChannel = low;
  header.channels = high - low + 1;
  // Row 0 is the first scan taken from startNs on, which the file's start
  // time is the time of.
  std::uint64_t first = 0;
  if (startNs > timing->startNs) {
    first = static_cast<std::uint64_t>(static_cast<double>(startNs - timing->startNs) *
                                       timing->scansPerSecond / 1e9);
    while (first > 0 && timing->nsOf(first - 1) >= startNs) --first;
    while (timing->nsOf(first) < startNs) ++first;
  }
  header.startTime =
      utcTimeText(timing->startUnixMicros + (timing->nsOf(first) - timing->startNs) / 1000);
  header.board = formatText("Halden data-acquisition board (type %u) at 0x%x", unsigned{kBoardType},
                            unsigned{kBoardBase});
  header.device = deviceText();
  // volts = (code + 32768) * step + min, as the CSV's scaling line says.
  header.scale.assign(static_cast<std::size_t>(header.channels), scaling.adStep);
  header.offset.assign(static_cast<std::size_t>(header.channels),
                       32768.0 * scaling.adStep + static_cast<double>(scaling.adMin));
  std::unique_ptr<recording::Hdf5Recording> file =
      recording::Hdf5Recording::create(path, header, error);
  if (!file) return nullptr;
  return std::unique_ptr<Recorder>(
      new Recorder(fileio::Fd(), std::move(file), path, scaling, choice, startNs, timing));
}

void Recorder::warmUp(const std::string &path, int channels, double scansPerSecond) {
  if (path.ends_with(".h5")) recording::Hdf5Recording::warmUp(channels, scansPerSecond);
}

Recorder::Recorder(fileio::Fd fd, std::unique_ptr<recording::Hdf5Recording> hdf5, std::string path,
                   const ScalingSettings &scaling, const RecordChoice &choice, std::int64_t startNs,
                   const std::optional<StreamTiming> &timing)
    : fd_(std::move(fd)),
      hdf5_(std::move(hdf5)),
      path_(std::move(path)),
      scaling_(scaling),
      choice_(choice),
      every_(std::max<std::uint32_t>(choice.every, 1)),
      start_(startNs),
      timing_(timing),
      origin_(timing ? timing->startNs : startNs) {
  batch_.reserve(kBatchScans);
  ending_ = ended_.get_future();
  // Taken in by the loop's events, in the order sent, the last one before
  // stopped() is.
  connect(
      this, &Recorder::progress, this, [this](const RecordingProgress &file) { reported_ = file; },
      Qt::QueuedConnection);
  const auto unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  thread_ = std::thread([this, micros = unixMicros.count()] { write(micros); });
}

Recorder::~Recorder() {
  finish();
}

void Recorder::handOver() {
  if (batch_.empty() || stopping_) return;
  std::vector<Scan> next;
  {
    std::lock_guard lock(mutex_);
    if (threadFailed_) {
      writerStopped_ = true;
      stopping_ = true;  // the thread stopped on an error: keep nothing more
      batch_.clear();
      return;
    }
    // The thread is that far behind as it last reported: stop now, not
    // minutes later. The report lags the thread by the loop's events at
    // most, which only makes the backlog look larger.
    givenUp_ = backlog() > kMaxBacklogScans;
    if (givenUp_) {
      queue_.clear();
      abandoned_ = true;
      stopAskedOfThread_ = true;
      stopping_ = true;
      batch_.clear();
    } else {
      queue_.push_back(std::move(batch_));
      if (!emptied_.empty()) {
        next = std::move(emptied_.back());
        emptied_.pop_back();
      }
    }
  }
  wake_.notify_one();
  if (givenUp_) {
    emit givenUp(QString::fromLatin1(kGivenUpReason), reported_.scans);
    return;  // no more scans are taken: no batch to make ready
  }
  batch_ = std::move(next);
  batch_.reserve(kBatchScans);
}

void Recorder::stop() {
  if (stopAsked_) return;
  stopAsked_ = true;
  handOver();
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    stopAskedOfThread_ = true;
  }
  wake_.notify_one();
}

const RecordingEnd &Recorder::finish() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (!end_) {
    end_ = ending_.get();
    reported_ = end_->file;
  }
  return *end_;
}

std::string Recorder::failure() const {
  if (end_) return end_->reason;
  return givenUp_ ? std::string(kGivenUpReason) : std::string();
}

bool Recorder::ended() const {
  return end_ || ending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Recorder::fail(const std::string &reason) {
  if (failure_.empty()) failure_ = reason;
  std::lock_guard lock(mutex_);
  queue_.clear();
  threadFailed_ = true;
}

RecordingEnd Recorder::end() const {
  std::lock_guard lock(mutex_);
  return {abandoned_ ? std::string(kGivenUpReason) : failure_, {written_, fileEnd_, done_}};
}

void Recorder::write(std::int64_t startUnixMicros) {
  pthread_setname_np(pthread_self(), "recorder");
  // Writing lines is work that may wait; an input's driver write and the
  // panel's frame may not. On Linux the nice value is the thread's own, and
  // the recording still has every processor an idle moment leaves. Ten
  // below the program's own, so that a panel started under nice still puts
  // its scans first.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(own + 10, 19));
  if (hdf5_) {
    writeHdf5();
    std::string why;
    if (!hdf5_->close(why)) fail(why);
  } else {
    writeLines(startUnixMicros);
    if (!fd_.close()) fail(std::strerror(errno));
  }
  const RecordingEnd end = this->end();
  ended_.set_value(end);
  emit progress(end.file);
  emit stopped(QString::fromLocal8Bit(end.reason), end.file.scans);
}

void Recorder::writeLines(std::int64_t startUnixMicros) {
  // A stream's scans are timed from its start, which its header says.
  std::string text = timing_ ? csvStreamHeader(scaling_, choice_, timing_->scansPerSecond,
                                               timing_->startUnixMicros)
                             : csvHeader(scaling_, choice_, startUnixMicros);
  if (!writeOut(text, 0)) return;
  text.clear();
  text.reserve(kWriteBytes + 1024);
  // A run of failed scans in a row, told in one comment once it is over.
  struct Gap {
    std::uint64_t scans = 0;
    std::uint64_t last = 0;  // the number of its last scan
    std::int64_t fromNs = 0;
    int status = 0;
  } gap;
  const auto endGap = [&] {
    if (gap.scans == 0) return;
    appendGapLine(text, gap.scans, gap.fromNs, failedScanReason(gap.status));
    gap.scans = 0;
  };
  std::uint64_t inText = 0;       // scans whose lines (or gap) are in text
  std::uint64_t linesInText = 0;  // lines of scans in text
  const auto writeText = [&] {
    if (!writeOut(text, linesInText)) return false;
    text.clear();
    done_ += inText;
    inText = 0;
    linesInText = 0;
    emit progress({written_, fileEnd_, done_});
    return true;
  };
  std::vector<std::vector<Scan>> work;
  for (;;) {
    bool last = false;
    if (!nextBatches(work, last)) return;
    for (const std::vector<Scan> &batch : work) {
      if (nothingMoreIsWritten()) return;
      for (const Scan &scan : batch) {
        if (scan.streamEnd) {
          endGap();
          appendGapLine(text, lostScans(scan), scan.ns - origin_, streamEndReason(scan.status));
        } else if (!scan.failed()) {
          endGap();
          appendCsvLine(text, scaling_, choice_, scan.ns - origin_, scan);
          ++linesInText;
        } else if (gap.scans > 0 && scan.number == gap.last + every_ && scan.status == gap.status) {
          ++gap.scans;
          gap.last = scan.number;
        } else {
          endGap();
          gap = {1, scan.number, scan.ns - origin_, scan.status};
        }
        ++inText;
        if (text.size() >= kWriteBytes && !writeText()) return;
      }
    }
    if (last) endGap();
    if (!text.empty() && !writeText()) return;
    if (inText > 0) {
      done_ += inText;  // failed scans still in the gap being counted
      inText = 0;
      emit progress({written_, fileEnd_, done_});
    }
    if (!stillThere() || last) return;
  }
}

bool Recorder::nothingMoreIsWritten() const {
  std::lock_guard lock(mutex_);
  return abandoned_ || threadFailed_;
}

bool Recorder::nextBatches(std::vector<std::vector<Scan>> &work, bool &last) {
  std::unique_lock lock(mutex_);
  for (std::vector<Scan> &batch : work) {
    batch.clear();
    emptied_.push_back(std::move(batch));
  }
  work.clear();
  wake_.wait(lock, [this] { return !queue_.empty() || stopAskedOfThread_; });
  if (abandoned_ || threadFailed_) return false;  // stopped
  work.swap(queue_);
  last = stopAskedOfThread_;  // nothing comes after what is taken now
  return true;
}

void Recorder::writeHdf5() {
  int low = 0;
  while (!choice_.channels[low]) ++low;  // start() refused a recording of none
  const auto channels = static_cast<std::size_t>(choice_.channels.count());
  auto nextFlush = std::chrono::steady_clock::now();
  std::vector<std::int16_t> codes;
  std::string why;
  // A gap whose scans the device could not count waits for the next scan:
  // the computer's clock then estimates them.
  struct {
    bool pending = false;
    std::int64_t ns = 0;  // the first scan lost
    int status = 0;
  } uncounted;
  const auto endUncounted = [&](std::optional<std::int64_t> nextNs) {
    if (!uncounted.pending) return true;
    std::uint64_t estimate = 0;
    if (nextNs && *nextNs > uncounted.ns) {
      estimate = static_cast<std::uint64_t>(std::llround(
          static_cast<double>(*nextNs - uncounted.ns) * timing_->scansPerSecond / 1e9));
    }
    uncounted.pending = false;
    return hdf5_->addGap(std::nullopt, estimate, streamEndReason(uncounted.status), why);
  };
  std::vector<std::vector<Scan>> work;
  for (;;) {
    bool last = false;
    if (!nextBatches(work, last)) return;
    for (const std::vector<Scan> &batch : work) {
      if (nothingMoreIsWritten()) return;
      codes.clear();
      std::uint64_t rows = 0;
      const auto appendCodes = [&] {
        if (codes.empty()) return true;
        if (!hdf5_->append(codes, why)) return false;
        written_ += rows;
        codes.clear();
        rows = 0;
        return true;
      };
      for (const Scan &scan : batch) {
        if (!scan.streamed) {
          // The stream could not start again: the panel scans when the loop
          // asks, and such scans have no place in rows timed by the rate.
          appendCodes();
          fail("the stream ended; an HDF5 recording keeps only a stream's scans");
          return;
        }
        if (scan.streamEnd) {
          if (!appendCodes() || !endUncounted(scan.ns)) return fail(why);
          if (scan.lost == Scan::kLostUnknown) {
            uncounted = {true, scan.ns, scan.status};
          } else if (!hdf5_->addGap(scan.lost, scan.lost, streamEndReason(scan.status), why)) {
            return fail(why);
          }
          continue;
        }
        if (uncounted.pending && (!appendCodes() || !endUncounted(scan.ns))) return fail(why);
        codes.insert(codes.end(), scan.samples.begin() + low,
                     scan.samples.begin() + low + static_cast<std::ptrdiff_t>(channels));
        ++rows;
      }
      if (!appendCodes()) return fail(why);
      done_ += batch.size();
      fileEnd_ = hdf5_->bytes();
      emit progress({written_, fileEnd_, done_});
    }
    if (last && !endUncounted(std::nullopt)) return fail(why);
    if (last) return;  // close() writes the rest
    // A reader sees the scans so far within a second.
    if (const auto now = std::chrono::steady_clock::now(); now >= nextFlush) {
      if (!hdf5_->flush(why)) return fail(why);
      fileEnd_ = hdf5_->bytes();
      emit progress({written_, fileEnd_, done_});
      nextFlush = now + std::chrono::seconds(1);
    }
  }
}

bool Recorder::writeOut(const std::string &text, std::uint64_t scanLines) {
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
    std::size_t complete = done;
    while (complete > 0 && text[complete - 1] != '\n') --complete;
    if (complete < done) {
      (void)::ftruncate(fd_.get(), static_cast<off_t>(fileEnd_ + complete));
    }
    fileEnd_ += complete;
    // Only the failure needs counting: some of the lines went out.
    if (scanLines > 0) written_ += scanLinesIn(text, complete);
    fail(std::strerror(error));
    return false;
  }
  fileEnd_ += done;
  written_ += scanLines;
  return true;
}

bool Recorder::stillThere() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0) {
    fail("the file was deleted");
    return false;
  }
  return true;
}

}  // namespace halden
