// SPDX-License-Identifier: GPL-2.0-or-later
// One acquisition pass as the chart and the recording take it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "board.h"

namespace halden {

using Samples = std::array<std::int16_t, kChannels>;

// One acquisition pass: its time (steady-clock nanoseconds), its number (the
// panel's scan passes counted from 0), the sixteen samples and the digital
// input byte. A scan the board refused (status nonzero, what zebADScan
// returned) read nothing: its samples are the library's zeros, not readings.
// Likewise an input byte whose read failed (inputStatus nonzero) is what the
// failed read left, not a reading.
// A stream's ending (streamEnd, status what zebADStreamRead returned: an
// overrun, or the device's failure) is passed on in the scans' place: at the
// time and number of the first scan it lost, with the scans lost where the
// device could count them (kLostUnknown where not).
struct Scan {
  static constexpr std::uint64_t kLostUnknown = std::numeric_limits<std::uint64_t>::max();

  std::int64_t ns = 0;
  std::uint64_t number = 0;
  Samples samples{};
  std::uint8_t input = 0;
  int status = 0;
  int inputStatus = 0;
  bool streamed = false;  // taken on the board's clock, by a stream
  bool streamEnd = false;
  std::uint64_t lost = 0;

  bool failed() const { return status != 0; }
};

// A stream's timing, which the scans' times come from: scan k of the stream
// was taken k / scansPerSecond after its start (steady-clock nanoseconds,
// and the same moment as Unix microseconds for a recording's header).
struct StreamTiming {
  double scansPerSecond = 0;
  std::int64_t startNs = 0;
  std::int64_t startUnixMicros = 0;

  // Worked out from the index each time, so that hours of scans do not drift.
  // In double, not long double: it runs for every scan of a stream, and an
  // emulated machine (QEMU without KVM) does x87 arithmetic in software,
  // which at 250,000 scans/s took a share of the one CPU the device's buffer
  // needed. A double holds the index exactly and the time to well under a
  // nanosecond for weeks of scans.
  std::int64_t nsOf(std::uint64_t scan) const {
    return startNs + std::llround(static_cast<double>(scan) * 1e9 / scansPerSecond);
  }
};

}  // namespace halden
