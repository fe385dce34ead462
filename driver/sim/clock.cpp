// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/clock.h"

#include <thread>

#include "backend.h"

namespace zebud::sim {

void SimClock::sleep(unsigned milliseconds) {
  if (virtual_) {
    virtualNow_ += std::chrono::milliseconds(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

ScanPacer::TimePoint ScanPacer::next(TimePoint now, Duration step) {
  deadline_ += step;
  if (now - deadline_ > kMaxDebt) deadline_ = now;
  return deadline_;
}

}  // namespace zebud::sim

namespace zebud {

// Sleeps, unless the wait is shorter than a system call: a sleep of a few
// microseconds wakes about the timer slack (50 us) late, which the scan
// schedule makes up. Spinning through such waits instead was measured to
// lose: on a busy machine the spinning thread is the one the scheduler sets
// aside for milliseconds.
void waitUntil(std::chrono::steady_clock::time_point deadline) {
  constexpr auto kSpinBelow = std::chrono::microseconds(5);
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return;
  if (deadline - now >= kSpinBelow) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  while (std::chrono::steady_clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets the sibling hyperthread run while we wait
#endif
  }
}

}  // namespace zebud
