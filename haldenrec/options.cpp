// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <array>
#include <string_view>

#include "escaped.h"
#include "long_options.h"
#include "number.h"
#include "record_choice.h"

namespace haldenrec {
namespace {

// A day of the board's clock at most: longer runs are a service's, ended by
// a signal.
constexpr std::uint32_t kMostSeconds = 86'400 * 366;
// The fastest rate any board is asked for; the board refuses what it cannot.
constexpr std::uint32_t kMostRate = 100'000'000;
// The largest --buffer accepted: 1u << 30, that is 1,073,741,824 scans.
constexpr std::uint32_t kMostBuffer = 1u << 30;

// Picks the recording's format from the name alone: "-" or a ".csv" ending gives CSV, ".h5" or
// ".hdf5" gives HDF5, and any other name gives no format. The match is case-sensitive, so "run.H5"
// gives no format, which take turns into the reason.
std::optional<Format> formatOf(std::string_view path) {
  if (path == "-" || path.ends_with(".csv")) return Format::kCsv;
  if (path.ends_with(".h5") || path.ends_with(".hdf5")) return Format::kHdf5;
  return std::nullopt;
}

}  // namespace

// readLongOptions hands each option it meets to take. The first value take refuses ends the
// reading with its reason already in why. A run that asks for neither help nor version must also
// name a recording.
std::optional<Options> parseOptions(std::span<char *const> args, std::string &why) {
  Options options;
  // A whole number from `least` to `most` given to `option`, or the reason
  // it is not one in why.
  const auto number = [&](std::string_view value, const char *option, const char *what,
                          std::uint32_t least, std::uint32_t most) -> std::optional<std::uint32_t> {
    // parseNumber caps the value at `most`, and the lower bound is checked only after it. So "0"
    // for --duration fails the `least` check and gets the range message "1 to 31622400" (86,400 ×
    // 366).
    const auto n = cli::parseNumber(value, 10, most);
    if (n && *n >= least) return n;
    // An empty value means the option was given nothing, so the message says what it needs rather
    // than quoting an empty string.
    why = value.empty() ? std::string("option '") + option + "' needs " + what
                        : terminal::quoted(value) + " is no " + what + " (" +
                              std::to_string(least) + " to " + std::to_string(most) + ")";
    return std::nullopt;
  };
  // take's switch reads each id as a position in kLong, so these names must stay in the same order
  // as kLong's entries.
  enum : std::size_t { kHelp, kVersion, kRate, kDuration, kBuffer, kChannels, kRecord };
  static constexpr std::array<cli::LongOption, 7> kLong{{
      {"help", false},
      {"version", false},
      {"rate", true},
      {"duration", true},
      {"buffer", true},
      {"channels", true},
      {"record", true},
  }};
  // Returns false to stop readLongOptions, always after setting why.
  const auto take = [&](std::size_t id, std::string_view value) {
    switch (id) {
      case kHelp:
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case kRate:
        // The optional is overwritten whole, so a refused --rate leaves it empty rather than
        // keeping an earlier value.
        options.rate = number(value, "--rate", "number of scans a second", 1, kMostRate);
        if (!options.rate) return false;
        break;
      case kDuration:
        options.seconds = number(value, "--duration", "number of seconds", 1, kMostSeconds);
        if (!options.seconds) return false;
        break;
      case kBuffer: {
        const auto buffer = number(value, "--buffer", "number of scans", 1, kMostBuffer);
        if (!buffer) return false;
        options.bufferScans = *buffer;
        break;
      }
      case kChannels: {
        // One run of channels: a stream takes LOW to HIGH.
        const auto channels = halden::parseChannelList(value);
        // Starts from the full range and narrows it to the first and last chosen channel. The
        // count check then rejects gaps: channels 2 and 5 alone give low 2 and high 5, but a count
        // of 2 against 4. An empty set stops at low == high with a count of 0, and is refused too.
        int low = 0;
        int high = halden::kChannels - 1;
        if (channels) {
          while (low < high && !(*channels)[low]) ++low;
          while (high > low && !(*channels)[high]) --high;
        }
        if (!channels || static_cast<int>(channels->count()) != high - low + 1) {
          why = value.empty()
                    ? "option '--channels' needs channels LOW-HIGH"
                    : terminal::quoted(value) + " is no run of channels LOW-HIGH (0 to 15)";
          return false;
        }
        options.lowChannel = low;
        options.highChannel = high;
        break;
      }
      case kRecord: {
        const auto format = formatOf(value);
        if (!format) {
          why = value.empty() ? "option '--record' needs a file name"
                              : terminal::quoted(value) +
                                    " is no recording's name (FILE.csv, FILE.h5, or - for CSV "
                                    "on standard output)";
          return false;
        }
        // The name is kept as given, so "-" stays "-" for the recording code to read as standard
        // output.
        options.record = value;
        options.format = *format;
        break;
      }
    }
    return true;
  };
  if (!cli::readLongOptions(args, kLong, take, why)) return std::nullopt;
  // Help and version end the program before any recording, so only other runs need --record.
  if (!options.help && !options.version && options.record.empty()) {
    why = "no recording: --record FILE.csv, FILE.h5 or - is needed";
    return std::nullopt;
  }
  return options;
}

std::string usageText() {
  return "Usage: haldenrec --record FILE [OPTION]...\n"
         "Records the Halden data-acquisition board's A/D channels, scanned on the\n"
         "board's own clock, without a display.\n"
         "\n"
         "  --record FILE       FILE.h5 (HDF5, keeps up with the board's fastest rate),\n"
         "                      FILE.csv, or - for CSV on standard output\n"
         "  --rate N            N scans a second (default: the fastest the board allows)\n"
         "  --channels LOW-HIGH the channels of a scan (default: all the board has)\n"
         "  --duration SECONDS  end after this long of the board's clock (default: at\n"
         "                      SIGINT, SIGTERM or SIGHUP)\n"
         "  --buffer SCANS      the board's buffer, in scans (default: its own size)\n"
         "  --help              show this help and end\n"
         "  --version           show the version and end\n"
         "\n"
         "Exit status: 0 when the run ended as asked, 1 when it failed (the file is\n"
         "whole up to the failure), 2 for a command line that cannot be used.\n"
         "See haldenrec(1).\n";
}

}  // namespace haldenrec
