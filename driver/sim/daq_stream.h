// SPDX-License-Identifier: LGPL-2.1-or-later
// The Halden board's stream: scans taken on the board's own clock, scan k of
// a stream at k periods after its start, kept in the board's buffer until
// read. The samples are those of the board's signals at each scan's own
// time, worked out when read: the buffer holds times, not samples, so a
// buffer of any size costs nothing. What the reader is owed is exact in
// whole nanoseconds, so a stream of hours has no drift.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "zebud.h"

namespace zebud::sim {

struct DaqBoard;

class DaqStream {
 public:
  // The board's buffer holds this many samples unless a program asks for
  // another size: 2 MiB, a board's memory.
  static constexpr uint32_t kDefaultBufferSamples = 1u << 20;
  // The timer counts whole nanoseconds up to 1000 s a scan.
  static constexpr uint64_t kSlowestPeriodNs = 1'000'000'000'000;

  bool running() const { return running_; }

  // Starts a stream at clock's time now (the front has checked the record).
  // failEvery: the board's ad_fail_every, after which the stream ends.
  int start(ZebStream &stream, uint32_t adRate, std::optional<uint64_t> failEvery,
            SimClock::Duration now);
  int read(const DaqBoard &board, SimClock &clock, int16_t *samples, uint32_t maxScans,
           uint32_t &scansRead, uint32_t timeoutMs);
  uint64_t lost() const { return lost_; }
  void stop() { running_ = false; }

 private:
  // How the acquisition stopped: at scan `at`, with status.
  struct End {
    uint64_t at;
    int status;
  };

  uint64_t takenBy(SimClock::Duration t) const;
  SimClock::Duration timeOf(uint64_t scan) const;
  // The scans the clock has taken by now that the reader has not had.
  uint64_t available(SimClock::Duration now);

  bool running_ = false;
  uint8_t low_ = 0, high_ = 0;
  uint64_t periodNs_ = 1;
  uint64_t buffer_ = 1;
  SimClock::Duration start_{0};
  std::optional<uint64_t> failAt_;  // the scan that fails (ad_fail_every)
  uint64_t read_ = 0;               // scans given to the reader
  std::optional<End> end_;
  uint64_t lost_ = 0;
};

}  // namespace zebud::sim
