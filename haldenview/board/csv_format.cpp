// SPDX-License-Identifier: GPL-2.0-or-later
#include "csv_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace halden {
namespace {

template <class Number>
void append(std::string &out, Number value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

// The shortest text that reads back as the same float, never with an
// exponent, and always with a decimal point ("-5.0", not "-5"): exact, what a
// spreadsheet takes as a plain number, and a column that every reader types
// as floating point even when its values happen to be whole. A volts figure
// that is no number (inf, nan) leaves the field empty, as a missing value,
// which every CSV reader takes; "inf.0" or "-nan.0" would make it read the
// whole column as text.
void appendVolts(std::string &out, float volts) {
  if (!std::isfinite(volts)) return;
  char text[64];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, volts, std::chars_format::fixed);
  out.append(text, end);
  if (std::string_view(text, end).find('.') == std::string_view::npos) out += ".0";
}

// Microseconds, as seconds with six decimals.
void appendSeconds(std::string &out, std::int64_t micros) {
  if (micros < 0) {
    out += '-';
    micros = -micros;
  }
  append(out, micros / 1'000'000);
  char fraction[8];
  std::int64_t rest = micros % 1'000'000;
  for (int i = 6; i >= 1; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
  fraction[0] = '.';
  out.append(fraction, 7);
}

// "every scan", "every 2nd scan", "every 10th scan".
std::string everyText(std::uint32_t every) {
  if (every <= 1) return "every scan";
  const std::uint32_t tens = every % 100;
  const std::uint32_t ones = every % 10;
  const char *suffix = tens >= 11 && tens <= 13 ? "th"
                       : ones == 1              ? "st"
                       : ones == 2              ? "nd"
                       : ones == 3              ? "rd"
                                                : "th";
  return "every " + std::to_string(every) + suffix + " scan";
}

}  // namespace

std::string utcTimeText(std::int64_t unixMicros) {
  const std::time_t seconds = unixMicros / 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06lldZ",
                static_cast<long long>(unixMicros % 1'000'000));
  return text;
}

std::string csvHeader(const ScalingSettings &scaling, const RecordChoice &choice,
                      std::int64_t startUnixMicros) {
  std::string out = "# Haldenview recording of the Halden data-acquisition board at 0x280\n";
  out += "# start " + utcTimeText(startUnixMicros) + "\n";
  out += "# scaling ADMAX=";
  appendVolts(out, scaling.adMax);
  out += " ADMIN=";
  appendVolts(out, scaling.adMin);
  out += ": volts = (code + 32768) * ";
  appendVolts(out, scaling.adStep);
  out += " + ";
  appendVolts(out, scaling.adMin);
  out += "\n# recorded: channels " + channelListText(choice.channels) + " of " +
         everyText(choice.every) + "\nscan,seconds";
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < kChannels; ++c) {
      if (!choice.channels[c]) continue;
      out += ',';
      out += kind;
      append(out, c);
    }
  }
  out += choice.input ? ",input\n" : "\n";
  return out;
}

std::string csvStreamHeader(const ScalingSettings &scaling, const RecordChoice &choice,
                            double scansPerSecond, std::int64_t startUnixMicros) {
  std::string out = csvHeader(scaling, choice, startUnixMicros);
  // The column names are the last line.
  const std::size_t names = out.rfind('\n', out.size() - 2) + 1;
  std::string line = "# hardware-timed at ";
  append(line, scansPerSecond);
  line += " scans/s from " + utcTimeText(startUnixMicros) + "\n";
  out.insert(names, line);
  return out;
}

void appendCsvLine(std::string &out, const ScalingSettings &scaling, const RecordChoice &choice,
                   std::int64_t sinceStartNs, const Scan &scan) {
  append(out, scan.number);
  out += ',';
  appendSeconds(out, sinceStartNs / 1000);
  for (int c = 0; c < kChannels; ++c) {
    if (!choice.channels[c]) continue;
    out += ',';
    append(out, scan.samples[c]);
  }
  for (int c = 0; c < kChannels; ++c) {
    if (!choice.channels[c]) continue;
    out += ',';
    appendVolts(out, adToVolts(scaling, scan.samples[c]));
  }
  if (choice.input) {
    out += ',';
    // A failed read of the port leaves the field empty: no byte was read.
    if (scan.inputStatus == 0) append(out, static_cast<unsigned>(scan.input));
  }
  out += '\n';
}

void appendGapLine(std::string &out, std::uint64_t scans, std::int64_t sinceStartNs,
                   std::string_view reason) {
  appendGapLine(out, std::optional<std::uint64_t>(scans), sinceStartNs, reason);
}

void appendGapLine(std::string &out, std::optional<std::uint64_t> scans, std::int64_t sinceStartNs,
                   std::string_view reason) {
  out += "# gap: ";
  if (scans) {
    append(out, *scans);
  } else {
    out += "unknown";
  }
  out += scans == 1u ? " scan from " : " scans from ";
  appendSeconds(out, sinceStartNs / 1000);
  out += " s: ";
  out += reason;
  out += '\n';
}

}  // namespace halden
