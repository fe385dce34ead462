// SPDX-License-Identifier: LGPL-2.1-or-later
// Time as the simulated boards see it. "real": the steady clock since
// zebInit. "virtual": zebSleep returns at once and moves this clock on, so
// busy-bit timing can be exercised without waiting. ScanPacer: the A/D
// converter's schedule, which always runs on real time.
#pragma once

#include <chrono>

namespace zebud::sim {

class SimClock {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit SimClock(bool isVirtual)
      : virtual_(isVirtual), start_(std::chrono::steady_clock::now()) {}

  bool isVirtual() const { return virtual_; }

  // The boards' time since zebInit.
  Duration now() const { return virtual_ ? virtualNow_ : realElapsed(); }

  // Real time since zebInit, whatever the boards' clock (signal waves, A/D pacing).
  Duration realElapsed() const { return std::chrono::steady_clock::now() - start_; }

  void sleep(unsigned milliseconds);

  // Returns once the boards' time is t: the virtual clock moves on to t at
  // once (never back), the real one is waited for. A stream's reader waits so.
  void waitUntil(Duration t);

 private:
  bool virtual_;
  std::chrono::steady_clock::time_point start_;
  Duration virtualNow_{0};
};

// Paces conversions to a fixed step each. The schedule follows on from one
// deadline to the next, so a wake-up that overshoots (the timer slack alone
// is about 50 us, several scans at high rates) is made up by the scans after
// it instead of being lost. The debt is bounded: a caller that fell further
// behind than kMaxDebt (it paused, or scans less often than the converter
// could) starts afresh from now and gets no burst of instant scans.
class ScanPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kMaxDebt = std::chrono::milliseconds(2);

  // The deadline of the conversion asked for at `now`, `step` after the last.
  TimePoint next(TimePoint now, Duration step);

  // Returns at `deadline`, at once if it has passed. Sleeps, unless the
  // wait is shorter than a system call: a sleep of a few microseconds wakes
  // about the timer slack (50 us) late, which the schedule makes up. Spinning
  // through such waits instead was measured to lose: on a busy machine the
  // spinning thread is the one the scheduler sets aside for milliseconds.
  void waitUntil(TimePoint deadline);

  static constexpr Duration kSpinBelow = std::chrono::microseconds(5);

 private:
  TimePoint deadline_{};
};

}  // namespace zebud::sim
