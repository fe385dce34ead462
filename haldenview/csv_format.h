// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's CSV text: comment lines with the board, the start time,
// the scaling and what is recorded, the column names, then one line per scan
// recorded with exact numbers and a decimal point whatever the locale, and a
// comment line for each run of scans the board failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_choice.h"
#include "scaling.h"
#include "scan.h"

namespace halden {

// The file's text before the first scan: four comment lines and the column
// names. Scans of a stream are timed by the board's clock, which the line of
// what is recorded then says: "..., hardware-timed at 20000 scans/s from
// <UTC time>", the stream's start, from which the seconds count.
std::string csvHeader(const ScalingSettings &scaling, const RecordChoice &choice,
                      std::int64_t startUnixMicros,
                      const std::optional<StreamTiming> &timing = std::nullopt);
// The scan's number, the seconds since the start with microseconds, the
// chosen channels' codes, then their volts, the input byte where chosen.
// Appends to `out`.
void appendCsvLine(std::string &out, const ScalingSettings &scaling, const RecordChoice &choice,
                   std::int64_t sinceStartNs, const Scan &scan);
// "# gap: 3 scans from 1.250000 s: reason", for `scans` failed scans in a row
// from `sinceStartNs` on. Appends to `out`.
void appendGapLine(std::string &out, std::uint64_t scans, std::int64_t sinceStartNs,
                   std::string_view reason);
// The same for the scans a stream lost where it ended ("# gap: unknown scans
// from ..." where the device could not count them, Scan::kLostUnknown).
void appendLostLine(std::string &out, const Scan &end, std::int64_t sinceStartNs);

}  // namespace halden
