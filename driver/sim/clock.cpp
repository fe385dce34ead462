// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/clock.h"

#include <thread>

namespace zebud::sim {

void SimClock::sleep(unsigned milliseconds) {
  if (virtual_) {
    virtualNow_ += std::chrono::milliseconds(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

}  // namespace zebud::sim
