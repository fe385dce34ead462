// SPDX-License-Identifier: GPL-2.0-or-later
// One acquisition pass as the chart and the recording take it.
#pragma once

#include <array>
#include <cstdint>

#include "board.h"

namespace halden {

using Samples = std::array<std::int16_t, kChannels>;

// One acquisition pass: its time (steady-clock nanoseconds), its number (the
// panel's scan passes counted from 0), the sixteen samples and the digital
// input byte. A scan the board refused (status nonzero, what zebADScan
// returned) read nothing: its samples are the library's zeros, not readings.
// Likewise an input byte whose read failed (inputStatus nonzero) is what the
// failed read left, not a reading.
struct Scan {
  std::int64_t ns = 0;
  std::uint64_t number = 0;
  Samples samples{};
  std::uint8_t input = 0;
  int status = 0;
  int inputStatus = 0;

  bool failed() const { return status != 0; }
};

}  // namespace halden
