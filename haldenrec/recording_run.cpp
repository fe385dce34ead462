// SPDX-License-Identifier: GPL-2.0-or-later
#include "recording_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "csv_format.h"
#include "escaped.h"
#include "hdf5_recording.h"
#include "messages.h"
#include "record_choice.h"
#include "safe_file.h"
#include "scaling.h"
#include "scan.h"
#include "system_error.h"
#include "text.h"

namespace haldenrec {
namespace {

// Scans taken from the stream at a time: 16 channels of them are 256 KiB.
constexpr std::uint32_t kReadScans = 8192;
// A read waits this long at most, so that an ending signal is seen soon.
constexpr std::uint32_t kReadTimeoutMs = 100;
// Reads queued for the writer at most: 2 MiB of 8 channels, 4 MiB of 16.
constexpr std::size_t kQueuedReads = 16;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string sizeText(std::uint64_t bytes) {
  return bytes < 1'000'000 ? fixed(static_cast<double>(bytes) / 1e3, 1) + " kB"
                           : fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::string rateText(double rate) {
  return rate == std::floor(rate) ? fixed(rate, 0) : fixed(rate, 3);
}

// Events as lines on standard error; on a terminal, also a progress line
// rewritten in place between them.
class Report {
 public:
  Report() : terminal_(::isatty(STDERR_FILENO) == 1), started_(Clock::now()) {}

  void event(const std::string &line) {
    clearProgress();
    cli::say("haldenrec", line);
  }

  void progress(std::uint64_t scans, std::uint64_t bytes, std::uint64_t gaps, bool now = false) {
    if (!terminal_) return;
    const auto at = Clock::now();
    if (!now && at - shown_ < kProgressEvery) return;
    shown_ = at;
    const double seconds = std::chrono::duration<double>(at - started_).count();
    std::fprintf(stderr, "\r\033[K%s s, %s scans/s, %llu scans, %s, %llu gap%s",
                 fixed(seconds, 1).c_str(), fixed(seconds > 0 ? scans / seconds : 0, 0).c_str(),
                 static_cast<unsigned long long>(scans), sizeText(bytes).c_str(),
                 static_cast<unsigned long long>(gaps), gaps == 1 ? "" : "s");
    std::fflush(stderr);
    shownLine_ = true;
  }

  void clearProgress() {
    if (!shownLine_) return;
    std::fputs("\r\033[K", stderr);
    shownLine_ = false;
  }

 private:
  bool terminal_;
  Clock::time_point started_;
  Clock::time_point shown_{};
  bool shownLine_ = false;
};

// Where the scans go.
class Sink {
 public:
  virtual ~Sink() = default;
  // `count` scans side by side, the first numbered `first`.
  virtual bool scans(std::span<const std::int16_t> samples, std::uint64_t first,
                     std::uint64_t count, std::string &why) = 0;
  // Scans from `first` lost: `count` where the device said, else `estimate`.
  virtual bool gap(std::uint64_t first, std::optional<std::uint64_t> count, std::uint64_t estimate,
                   const std::string &reason, std::string &why) = 0;
  virtual bool close(std::string &why) = 0;
  virtual std::uint64_t bytes() const = 0;
};

struct RunShape {
  int low = 0;
  int channels = 1;
  double rate = 1;
  std::int64_t startUnixMicros = 0;
};

std::int64_t nsOfScan(std::uint64_t scan, double rate) {
  return std::llround(static_cast<double>(scan) * 1e9 / rate);
}

class CsvSink : public Sink {
 public:
  CsvSink(fileio::Fd fd, const halden::ScalingSettings &scaling, const RunShape &shape)
      : fd_(std::move(fd)), scaling_(scaling), shape_(shape) {
    choice_.channels.reset();
    for (int c = shape.low; c < shape.low + shape.channels; ++c) choice_.channels.set(c);
    choice_.every = 1;
    choice_.input = false;  // a stream reads no digital input
    out_ = halden::csvStreamHeader(scaling, choice_, shape.rate, shape.startUnixMicros);
  }

  bool scans(std::span<const std::int16_t> samples, std::uint64_t first, std::uint64_t count,
             std::string &why) override {
    halden::Scan scan;
    for (std::uint64_t k = 0; k < count; ++k) {
      scan.number = first + k;
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(k * shape_.channels),
                  shape_.channels, scan.samples.begin() + shape_.low);
      halden::appendCsvLine(out_, scaling_, choice_, nsOfScan(scan.number, shape_.rate), scan);
    }
    return write(why);
  }

  bool gap(std::uint64_t first, std::optional<std::uint64_t> count, std::uint64_t,
           const std::string &reason, std::string &why) override {
    halden::appendGapLine(out_, count, nsOfScan(first, shape_.rate), reason);
    return write(why);
  }

  bool close(std::string &why) override {
    if (!write(why)) return false;
    if (fd_.get() == STDOUT_FILENO) {
      fd_.release();  // standard output stays for the shell
      return true;
    }
    if (!fd_.close()) {
      why = fileio::systemError();
      return false;
    }
    return true;
  }

  std::uint64_t bytes() const override { return written_; }

 private:
  bool write(std::string &why) {
    if (out_.empty()) return true;
    if (!fileio::writeAll(fd_.get(), out_)) {
      why = fileio::systemError();
      return false;
    }
    written_ += out_.size();
    out_.clear();
    return true;
  }

  fileio::Fd fd_;
  halden::ScalingSettings scaling_;
  RunShape shape_;
  halden::RecordChoice choice_;
  std::string out_;
  std::uint64_t written_ = 0;
};

class Hdf5Sink : public Sink {
 public:
  explicit Hdf5Sink(std::unique_ptr<recording::Hdf5Recording> file) : file_(std::move(file)) {}

  bool scans(std::span<const std::int16_t> samples, std::uint64_t, std::uint64_t,
             std::string &why) override {
    return file_->append(samples, why);
  }
  bool gap(std::uint64_t, std::optional<std::uint64_t> count, std::uint64_t estimate,
           const std::string &reason, std::string &why) override {
    return file_->addGap(count, estimate, reason, why);
  }
  bool close(std::string &why) override { return file_->close(why); }
  std::uint64_t bytes() const override { return file_->bytes(); }

 private:
  std::unique_ptr<recording::Hdf5Recording> file_;
};

// The scans go to the file from a thread of their own. Compressing a chunk
// or a disk that stalls on a flush then holds up no read: the board's buffer
// is the slack for the reads alone, and the blocks queued here for the
// writes. On a machine of one processor the two take turns as before.
// A write that never returns (a hung network file system) holds finish()
// for as long, as it held the single loop before.
class Writer {
 public:
  Writer(Sink &sink, int channels, std::uint32_t blockScans)
      : sink_(sink), channels_(static_cast<std::size_t>(channels)) {
    for (std::size_t k = 0; k < kQueuedReads; ++k) free_.emplace_back(blockScans * channels_);
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { finish(); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // A block to read into: waits up to `timeoutMs` while every block is
  // queued (the writer is behind); empty then, or once the writer failed.
  std::vector<std::int16_t> block(std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !free_.empty() || failed_; });
    if (free_.empty() || failed_) return {};
    std::vector<std::int16_t> samples = std::move(free_.back());
    free_.pop_back();
    return samples;
  }
  // A block read into or not, for the next read.
  void giveBack(std::vector<std::int16_t> samples) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(samples));
    changed_.notify_all();
  }
  // `count` scans of `samples`, the first numbered `first`.
  void scans(std::vector<std::int16_t> samples, std::uint64_t first, std::uint64_t count) {
    push(Item{std::move(samples), first, count, false, std::nullopt, 0, {}});
  }
  void gap(std::uint64_t first, std::optional<std::uint64_t> count, std::uint64_t estimate,
           std::string reason) {
    push(Item{{}, first, 0, true, count, estimate, std::move(reason)});
  }
  // Writes what is queued and ends the thread; false when a write failed.
  bool finish() {
    {
      const std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return !failed_;
      ending_ = true;
      changed_.notify_all();
    }
    thread_.join();
    return !failed_;
  }

  bool failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
  }
  // Why the write failed; valid once failed() is true.
  std::string why() const {
    const std::lock_guard lock(mutex_);
    return why_;
  }
  std::uint64_t recorded() const { return recorded_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  struct Item {
    std::vector<std::int16_t> samples;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool isGap = false;
    std::optional<std::uint64_t> lost;
    std::uint64_t estimate = 0;
    std::string reason;
  };

  void push(Item item) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string why;
      bool ok = true;
      if (!failed()) {
        ok = item.isGap ? sink_.gap(item.first, item.lost, item.estimate, item.reason, why)
                        : sink_.scans({item.samples.data(), item.count * channels_}, item.first,
                                      item.count, why);
        if (ok && !item.isGap) recorded_ += item.count;
        bytes_ = sink_.bytes();
      }
      const std::lock_guard lock(mutex_);
      if (!ok) {
        failed_ = true;
        why_ = why;
      }
      if (!item.isGap) free_.push_back(std::move(item.samples));
      changed_.notify_all();
    }
  }

  Sink &sink_;
  std::size_t channels_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::vector<std::int16_t>> free_;
  bool ending_ = false;
  bool failed_ = false;
  std::string why_;
  std::atomic<std::uint64_t> recorded_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

std::unique_ptr<Sink> openSink(const Options &options, const halden::ScalingSettings &scaling,
                               const RunShape &shape, std::string &why) {
  if (options.format == Format::kCsv) {
    fileio::Fd fd = options.record == "-"
                        ? fileio::Fd(STDOUT_FILENO)
                        : fileio::openRegular(options.record, O_WRONLY | O_CREAT | O_TRUNC, why);
    if (!fd.valid()) return nullptr;
    return std::make_unique<CsvSink>(std::move(fd), scaling, shape);
  }
  recording::Hdf5Header header;
  header.scansPerSecond = shape.rate;
  header.firstChannel = shape.low;
  header.channels = shape.channels;
  header.startTime = halden::utcTimeText(shape.startUnixMicros);
  header.board = halden::formatText("Halden data-acquisition board (type %u) at 0x%x",
                                    unsigned{halden::kBoardType}, unsigned{halden::kBoardBase});
  header.device = halden::deviceText();
  // volts = (code + 32768) * step + min, as the CSV's scaling line says.
  const double step = scaling.adStep;
  header.scale.assign(static_cast<std::size_t>(shape.channels), step);
  header.offset.assign(static_cast<std::size_t>(shape.channels),
                       32768.0 * step + static_cast<double>(scaling.adMin));
  auto file = recording::Hdf5Recording::create(options.record, header, why);
  if (!file) return nullptr;
  return std::make_unique<Hdf5Sink>(std::move(file));
}

bool signalled(int endingFd, std::string &name) {
  if (endingFd < 0) return false;
  signalfd_siginfo info{};
  if (::read(endingFd, &info, sizeof info) != sizeof info) return false;
  const int signal = static_cast<int>(info.ssi_signo);
  name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  return true;
}

// The library open, a board, and the stream's end in every way out.
class Session {
 public:
  ~Session() {
    if (streaming) zebADStreamStop(board.handle);
    if (open) halden::closeLibrary();
  }
  halden::BoardState board;
  bool open = false;
  bool streaming = false;
};

}  // namespace

int runRecording(const Options &options, int endingFd) {
  Report report;
  Session session;
  halden::BoardState &board = session.board;
  halden::setUpRecords(board);
  halden::ScalingSettings scaling;
  const halden::ScalingKeys keys = halden::loadVoltRanges(scaling);
  if (const int status = halden::initLibrary(); status != 0) {
    report.event("zebInit returned error code " + std::to_string(status));
    return kFailed;
  }
  session.open = true;
  if (const int status = halden::openBoard(board); status != 0) {
    report.event("zebInitBoard returned error code " + std::to_string(status));
    return kFailed;
  }
  zebADSetSettings(board.handle, &board.adSettings);
  ZebBoardInfo info{};
  info.size = sizeof info;
  if (zebGetBoardInfo(board.handle, &info) != ZEB_OK || (info.flags & ZEB_INFO_STREAMS) == 0 ||
      info.size < sizeof info) {
    report.event("the board cannot stream: its scans are not timed by its own clock");
    return kFailed;
  }
  const int boardChannels = std::min<int>(info.adChannels, halden::kChannels);
  RunShape shape;
  shape.low = options.lowChannel.value_or(0);
  const int high = options.highChannel.value_or(boardChannels - 1);
  if (high >= boardChannels) {
    report.event(boardChannels == 0 ? std::string("the board has no A/D channels")
                                    : "the board has no A/D channel " + std::to_string(high) +
                                          " (it has 0-" + std::to_string(boardChannels - 1) + ")");
    return kUnusable;
  }
  shape.channels = high - shape.low + 1;
  if ((info.flags & ZEB_INFO_AD_VOLTS) != 0) {
    halden::takeBoardRanges(scaling, keys, halden::VoltRange{info.adMin, info.adMax}, std::nullopt);
  }

  ZebStream stream{};
  stream.size = sizeof stream;
  stream.lowChannel = static_cast<std::uint8_t>(shape.low);
  stream.highChannel = static_cast<std::uint8_t>(high);
  stream.scansPerSecond = options.rate ? *options.rate
                                       : std::min(info.streamScansPerSecond,
                                                  info.streamSamplesPerSecond / shape.channels);
  stream.bufferScans = options.bufferScans;
  const ZebStream asked = stream;
  // A recording's first file costs most (its code loaded and run the first
  // time): paid before the board's clock starts, not out of its buffer.
  if (options.format == Format::kHdf5)
    recording::Hdf5Recording::warmUp(shape.channels, stream.scansPerSecond);
  const auto startWall = std::chrono::system_clock::now();
  if (const int status = zebADStreamStart(board.handle, &stream); status != ZEB_OK) {
    // The library said in one line what the board can do.
    if (status == ZEB_ERR_ARGUMENT) return kUnusable;
    report.event("zebADStreamStart returned error code " + std::to_string(status));
    return kFailed;
  }
  session.streaming = true;
  // The device's clock starts at the end of the start (its command tested
  // first, tens of milliseconds under emulation): the reference for the
  // scans an overrun lost, as the restart's is taken after it.
  const auto startSteady = Clock::now();
  shape.rate = stream.scansPerSecond;
  shape.startUnixMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(startWall.time_since_epoch()).count();

  std::string why;
  const std::unique_ptr<Sink> sink = openSink(options, scaling, shape, why);
  if (!sink) {
    report.event("cannot record to " + terminal::quoted(options.record) + ": " + why);
    return kFailed;
  }
  report.event(
      "recording channels " + std::to_string(shape.low) + "-" + std::to_string(high) + " at " +
      rateText(shape.rate) + " scans/s (the board's clock, buffer " +
      std::to_string(stream.bufferScans) + " scans) to " +
      (options.record == "-" ? std::string("standard output") : terminal::quoted(options.record)));

  // Scan numbers count the lost scans too, so that scan n is about n / rate
  // seconds after the start.
  const std::uint64_t total =
      options.seconds ? static_cast<std::uint64_t>(std::llround(*options.seconds * shape.rate))
                      : UINT64_MAX;
  std::uint64_t next = 0;
  std::uint64_t taken = 0;  // scans read from the stream, handed to the writer
  std::uint64_t gaps = 0;
  int exitStatus = kEnded;
  std::string ending = "its time";
  Writer writer(*sink, shape.channels, kReadScans);
  while (next < total) {
    if (signalled(endingFd, ending)) break;
    if (writer.failed()) break;
    std::vector<std::int16_t> samples = writer.block(kReadTimeoutMs);
    if (samples.empty()) continue;  // the writer is behind: the board's buffer holds the scans
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadScans, total - next));
    std::uint32_t got = 0;
    const int status = zebADStreamRead(board.handle, samples.data(), want, &got, kReadTimeoutMs);
    if (got > 0) {
      writer.scans(std::move(samples), next, got);
      next += got;
      taken += got;
    } else {
      writer.giveBack(std::move(samples));
    }
    if (status == ZEB_ERR_OVERRUN) {
      // The reader fell behind the board's buffer: the scans lost are one
      // gap, and a new stream goes on from here.
      std::uint64_t lost = UINT64_MAX;
      zebADStreamLost(board.handle, &lost);
      const std::optional<std::uint64_t> count =
          lost == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(lost);
      zebADStreamStop(board.handle);
      session.streaming = false;
      ZebStream again = asked;
      again.scansPerSecond = shape.rate;
      const int restart = zebADStreamStart(board.handle, &again);
      // Where the board cannot count, the computer's clock says about how
      // many scans the new stream's first one is after the last one read.
      const double since = std::chrono::duration<double>(Clock::now() - startSteady).count();
      const auto expected = static_cast<std::uint64_t>(std::max(0.0, since * shape.rate));
      const std::uint64_t estimate = expected > next ? expected - next : 0;
      const std::string reason =
          "overrun: the recorder fell behind the board's buffer of " +
          std::to_string(stream.bufferScans) + " scans, " +
          (count ? std::to_string(*count) : std::string("an unknown number of")) + " scans lost";
      writer.gap(next, count, estimate, reason);
      ++gaps;
      report.event("gap at scan " + std::to_string(next) + " (" +
                   fixed(static_cast<double>(next) / shape.rate, 3) + " s): " + reason +
                   "; the stream starts again");
      next += count.value_or(estimate);
      if (restart != ZEB_OK) {
        report.event("zebADStreamStart returned error code " + std::to_string(restart) +
                     " when starting the stream again");
        exitStatus = kFailed;
        break;
      }
      session.streaming = true;
    } else if (status != ZEB_OK) {
      report.event("the stream failed after " + std::to_string(taken) +
                   " scans: zebADStreamRead returned error code " + std::to_string(status));
      exitStatus = kFailed;
      break;
    }
    report.progress(writer.recorded(), writer.bytes(), gaps);
  }
  zebADStreamStop(board.handle);
  session.streaming = false;
  // What was read is written before the file is closed.
  if (!writer.finish()) {
    report.event("writing the recording failed after " + std::to_string(writer.recorded()) +
                 " scans: " + writer.why());
    exitStatus = kFailed;
  }
  const std::uint64_t recorded = writer.recorded();
  if (!sink->close(why) && exitStatus == kEnded) {
    report.event("closing the recording failed: " + why);
    exitStatus = kFailed;
  }
  report.progress(recorded, sink->bytes(), gaps, true);
  report.clearProgress();
  report.event(std::string(exitStatus == kEnded ? "ended by " + ending : "ended by the failure") +
               ": " + std::to_string(recorded) + " scans recorded, " + std::to_string(gaps) +
               (gaps == 1 ? " gap, " : " gaps, ") + sizeText(sink->bytes()));
  return exitStatus;
}

}  // namespace haldenrec
