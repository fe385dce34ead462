// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/clock.h"

#include <algorithm>
#include <thread>

namespace zebud::sim {

void SimClock::sleep(unsigned milliseconds) {
  if (virtual_) {
    // The virtual clock takes the whole sleep at once, without the thread waiting.
    virtualNow_ += std::chrono::milliseconds(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

void SimClock::waitUntil(Duration t) {
  if (virtual_) {
    // max keeps the virtual clock from going back when t has already passed.
    virtualNow_ = std::max(virtualNow_, t);
  } else {
    std::this_thread::sleep_until(start_ + t);
  }
}

ScanPacer::TimePoint ScanPacer::next(TimePoint now, Duration step) {
  deadline_ += step;
  // Step 1 ms, old deadline 10 ms, now 15 ms: the new deadline of 11 ms is 4 ms behind, more than
  // kMaxDebt, so it becomes 15 ms. The first call always resets this way, since deadline_ starts
  // at the clock's epoch.
  if (now - deadline_ > kMaxDebt) deadline_ = now;
  return deadline_;
}

void ScanPacer::waitUntil(TimePoint deadline) {
  TimePoint now = std::chrono::steady_clock::now();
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

}  // namespace zebud::sim
