// SPDX-License-Identifier: LGPL-2.1-or-later
// Time as the simulated boards see it. "real": the steady clock since
// zebInit. "virtual": zebSleep returns at once and moves this clock on, so
// busy-bit timing can be exercised without waiting.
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

 private:
  bool virtual_;
  std::chrono::steady_clock::time_point start_;
  Duration virtualNow_{0};
};

}  // namespace zebud::sim
