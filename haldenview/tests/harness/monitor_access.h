// SPDX-License-Identifier: GPL-2.0-or-later
// The tests' and the benchmark's way to what the monitor keeps to itself:
// the frame gate, whose count of the panel's painted frames they read, and
// the board writer, whose reports they time. The panel has no use for
// either from outside, so Monitor names only this class as a friend.
#pragma once

#include "monitor.h"

namespace halden::testing {

class MonitorAccess {
 public:
  // Both exist once Monitor::startUp() has returned.
  static FrameGate &frameGate(const Monitor &monitor) { return *monitor.gate_; }
  static const BoardWriter &writer(const Monitor &monitor) { return *monitor.writer_; }
};

}  // namespace halden::testing
