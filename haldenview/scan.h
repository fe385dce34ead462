// SPDX-License-Identifier: GPL-2.0-or-later
// One acquisition pass as the chart and the recording take it.
#pragma once

#include <array>
#include <cstdint>

#include "board.h"

namespace halden {

using Samples = std::array<std::int16_t, kChannels>;

// One acquisition pass: its time (steady-clock nanoseconds), the sixteen
// samples and the digital input byte.
struct Scan {
  std::int64_t ns = 0;
  Samples samples{};
  std::uint8_t input = 0;
};

}  // namespace halden
