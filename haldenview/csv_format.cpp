// SPDX-License-Identifier: GPL-2.0-or-later
#include "csv_format.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace halden {
namespace {

// Writes the number in decimal with no locale, so no group separators ever appear; 32 characters
// hold any integer passed here, sign included.
template <class Number>
void append(std::string &out, Number value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

// The shortest text that reads back as the same float, never with an
// exponent: exact, and what a spreadsheet takes as a plain number.
void appendVolts(std::string &out, float volts) {
  char text[64];
  // Fixed notation without a precision gives the shortest digits that read back as the same float,
  // and 64 characters leave room for the largest float written out in full.
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, volts, std::chars_format::fixed);
  out.append(text, end);
}

// Microseconds, as seconds with six decimals.
void appendSeconds(std::string &out, std::int64_t micros) {
  // The sign is written on its own, so both the whole seconds and the fraction come from a
  // positive count.
  if (micros < 0) {
    out += '-';
    micros = -micros;
  }
  append(out, micros / 1'000'000);
  char fraction[8];
  std::int64_t rest = micros % 1'000'000;
  // Fills the six decimals from the last one backwards and keeps leading zeros: 1250000 µs gives
  // 1, then .250000.
  for (int i = 6; i >= 1; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  fraction[0] = '.';
  out.append(fraction, 7);
}

std::string isoTime(std::int64_t unixMicros) {
  const std::time_t seconds = unixMicros / 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The microseconds and the Z are appended where strftime's date and time to the second stopped.
  std::snprintf(text + length, sizeof text - length, ".%06lldZ",
                static_cast<long long>(unixMicros % 1'000'000));
  return text;
}

}  // namespace

std::string csvHeader(const ScalingSettings &scaling, std::int64_t startUnixMicros) {
  std::string out = "# Haldenview recording of the Halden data-acquisition board at 0x280\n";
  out += "# start " + isoTime(startUnixMicros) + "\n";
  out += "# scaling ADMAX=";
  appendVolts(out, scaling.adMax);
  out += " ADMIN=";
  appendVolts(out, scaling.adMin);
  out += ": volts = (code + 32768) * ";
  appendVolts(out, scaling.adStep);
  out += " + ";
  appendVolts(out, scaling.adMin);
  out += "\nseconds";
  // Names each channel's code column, then each channel's volts column, in the order appendCsvLine
  // writes them.
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < kChannels; ++c) {
      out += ',';
      out += kind;
      append(out, c);
    }
  }
  out += ",input\n";
  return out;
}

void appendCsvLine(std::string &out, const ScalingSettings &scaling, std::int64_t sinceStartNs,
                   const Scan &scan) {
  // Nanoseconds are cut to whole microseconds, the finest the seconds column shows.
  appendSeconds(out, sinceStartNs / 1000);
  for (const std::int16_t sample : scan.samples) {
    out += ',';
    append(out, sample);
  }
  for (const std::int16_t sample : scan.samples) {
    out += ',';
    appendVolts(out, adToVolts(scaling, sample));
  }
  out += ',';
  // Widened to unsigned so that the byte is written as a number, not a character.
  append(out, static_cast<unsigned>(scan.input));
  out += '\n';
}

}  // namespace halden
