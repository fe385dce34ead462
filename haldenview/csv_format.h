// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's CSV text: comment lines with the board, the start time and
// the scaling, the column names, then one line per scan with exact numbers
// and a decimal point whatever the locale.
#pragma once

#include <cstdint>
#include <string>

#include "scaling.h"
#include "scan.h"

namespace halden {

// The file's text before the first scan: three comment lines and the column
// names.
std::string csvHeader(const ScalingSettings &scaling, std::int64_t startUnixMicros);
// Seconds since the start with microseconds, 16 codes, 16 volts, the input
// byte. Appends to `out`.
void appendCsvLine(std::string &out, const ScalingSettings &scaling, std::int64_t sinceStartNs,
                   const Scan &scan);

}  // namespace halden
