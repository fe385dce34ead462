// SPDX-License-Identifier: LGPL-2.1-or-later
// Fake raw port operations for the ioport backend's tests.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct PermitCall {
  uint16_t first;
  unsigned count;
  bool on;
  bool operator==(const PermitCall &) const = default;
};

struct FakePorts {
  int refuse = 0;     // errno every permit() request fails with; 0 grants
  bool root = false;  // what privileged() answers
  std::vector<PermitCall> permits;
  std::map<uint16_t, uint8_t> memory;  // what in() reads and out() wrote
};

FakePorts &fakePorts();
