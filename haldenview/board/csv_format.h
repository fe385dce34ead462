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
// names.
std::string csvHeader(const ScalingSettings &scaling, const RecordChoice &choice,
                      std::int64_t startUnixMicros);
// A stream's header, scans timed by the board's own clock: csvHeader's with
// "# hardware-timed at N scans/s from <UTC time>" before the column names,
// scan k then being k / N seconds after that time.
std::string csvStreamHeader(const ScalingSettings &scaling, const RecordChoice &choice,
                            double scansPerSecond, std::int64_t startUnixMicros);
// "2026-03-04T05:06:07.000089Z": a time in UTC, ISO 8601, to the
// microsecond, as the header gives the start.
std::string utcTimeText(std::int64_t unixMicros);
// The scan's number, the seconds since the start with microseconds, the
// chosen channels' codes, then their volts, the input byte where chosen.
// Appends to `out`.
void appendCsvLine(std::string &out, const ScalingSettings &scaling, const RecordChoice &choice,
                   std::int64_t sinceStartNs, const Scan &scan);
// "# gap: 3 scans from 1.250000 s: reason", for `scans` failed scans in a row
// from `sinceStartNs` on. Appends to `out`.
void appendGapLine(std::string &out, std::uint64_t scans, std::int64_t sinceStartNs,
                   std::string_view reason);
// The same where the device may not tell how many scans it lost (a comedi
// overrun): "# gap: unknown scans from 1.250000 s: reason" for nullopt.
void appendGapLine(std::string &out, std::optional<std::uint64_t> scans, std::int64_t sinceStartNs,
                   std::string_view reason);

}  // namespace halden
