// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/daq_stream.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "backend.h"
#include "sim/daq_board.h"
#include "trace.h"

namespace zebud::sim {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

int DaqStream::start(ZebStream &stream, uint32_t adRate, std::optional<uint64_t> failEvery,
                     SimClock::Duration now) {
  if (running_) {
    return failure(ZEB_ERR_ARGUMENT, "a stream runs on this board already (zebADStreamStop)");
  }
  const unsigned channels = stream.highChannel - stream.lowChannel + 1u;
  // The converter takes 1/ad_rate s a sample; its timer counts nanoseconds.
  const uint64_t fastestPeriod = (channels * kNsPerSecond + adRate - 1) / adRate;
  const double fastest = static_cast<double>(adRate) / channels;
  const double slowest = static_cast<double>(kNsPerSecond) / kSlowestPeriodNs;
  const double rate = stream.scansPerSecond;
  // A program that asks for ad_rate / channels as it computed it gets it,
  // rounding of its own division aside.
  if (rate > fastest * (1 + 1e-12) || rate < slowest) {
    return failure(ZEB_ERR_ARGUMENT, "stream of channels " + std::to_string(stream.lowChannel) +
                                         "-" + std::to_string(stream.highChannel) + " at " +
                                         numberText(rate) + " scans/s refused: the board streams " +
                                         std::to_string(channels) + " channel" +
                                         (channels == 1 ? "" : "s") + " at " + numberText(slowest) +
                                         " to " + numberText(fastest) + " scans/s");
  }
  periodNs_ = std::max(static_cast<uint64_t>(std::llround(kNsPerSecond / rate)), fastestPeriod);
  buffer_ = stream.bufferScans != 0 ? stream.bufferScans
                                    : std::max<uint64_t>(kDefaultBufferSamples / channels, 1);
  low_ = stream.lowChannel;
  high_ = stream.highChannel;
  start_ = now;
  // Counted from 1, as zebADScan's failures are: every Nth scan fails, so
  // the stream ends at its Nth.
  failAt_.reset();
  if (failEvery) failAt_ = *failEvery - 1;
  read_ = 0;
  end_.reset();
  lost_ = 0;
  running_ = true;
  stream.scansPerSecond = static_cast<double>(kNsPerSecond) / static_cast<double>(periodNs_);
  stream.bufferScans = static_cast<uint32_t>(buffer_);
  return ZEB_OK;
}

uint64_t DaqStream::takenBy(SimClock::Duration t) const {
  if (t < start_) return 0;
  return static_cast<uint64_t>((t - start_).count()) / periodNs_ + 1;
}

SimClock::Duration DaqStream::timeOf(uint64_t scan) const {
  return start_ + SimClock::Duration(static_cast<int64_t>(scan * periodNs_));
}

// The acquisition stops where a real board's would: at the scan that fails,
// or at the first scan that found the buffer full (the reader's scans are
// only taken out when it reads, so the buffer is fullest just before a read).
uint64_t DaqStream::available(SimClock::Duration now) {
  if (!end_) {
    uint64_t taken = takenBy(now);
    uint64_t full = read_ + buffer_;
    if (failAt_ && taken > *failAt_ && *failAt_ < full) {
      end_ = End{*failAt_, ZEB_ERR_IO};
    } else if (taken > full) {
      end_ = End{full, ZEB_ERR_OVERRUN};
      lost_ = taken - full;
    } else {
      return taken - read_;
    }
  }
  return end_->at - read_;
}

int DaqStream::read(const DaqBoard &board, SimClock &clock, int16_t *samples, uint32_t maxScans,
                    uint32_t &scansRead, uint32_t timeoutMs) {
  if (!running_) {
    return failure(ZEB_ERR_ARGUMENT, "no stream runs on this board (zebADStreamStart)");
  }
  uint64_t ready = available(clock.now());
  // The virtual clock waits for every scan asked for (as many as the buffer
  // holds), so a reader reads without waiting; the real one for the first.
  const uint64_t wanted = clock.isVirtual() ? std::min<uint64_t>(maxScans, buffer_) : 1;
  if (!end_ && ready < wanted && timeoutMs > 0) {
    SimClock::Duration deadline = clock.now() + std::chrono::milliseconds(timeoutMs);
    // The wait ends early at the scan that fails, as a real one would.
    uint64_t last = read_ + wanted - 1;
    if (failAt_) last = std::min(last, *failAt_);
    clock.waitUntil(std::min(timeOf(last), deadline));
    ready = available(clock.now());
  }
  if (ready == 0 && end_ && read_ == end_->at) {
    running_ = false;  // the ending is told once; a read after it finds no stream
    return end_->status;
  }
  const auto scans = static_cast<uint32_t>(std::min<uint64_t>(ready, maxScans));
  for (uint32_t s = 0; s < scans; ++s) {
    const SimClock::Duration t = timeOf(read_ + s);
    for (unsigned ch = low_; ch <= high_; ++ch) *samples++ = board.sample(ch, t);
  }
  read_ += scans;
  scansRead = scans;
  return ZEB_OK;
}

}  // namespace zebud::sim
