// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <string_view>

#include "escaped.h"
#include "number.h"
#include "option_value.h"
#include "record_choice.h"

namespace haldenrec {
namespace {

// A day of the board's clock at most: longer runs are a service's, ended by
// a signal.
constexpr std::uint32_t kMostSeconds = 86'400 * 366;
// The fastest rate any board is asked for; the board refuses what it cannot.
constexpr std::uint32_t kMostRate = 100'000'000;
constexpr std::uint32_t kMostBuffer = 1u << 30;

std::optional<Format> formatOf(std::string_view path) {
  if (path == "-" || path.ends_with(".csv")) return Format::kCsv;
  if (path.ends_with(".h5") || path.ends_with(".hdf5")) return Format::kHdf5;
  return std::nullopt;
}

}  // namespace

std::optional<Options> parseOptions(std::span<char *const> args, std::string &error) {
  Options options;
  // A whole number from `least` to `most` given to `option`, or the reason
  // it is not one in error.
  const auto number = [&](std::string_view value, const char *option, const char *what,
                          std::uint32_t least, std::uint32_t most) -> std::optional<std::uint32_t> {
    const auto n = cli::parseNumber(value, 10, most);
    if (n && *n >= least) return n;
    error = value.empty() ? std::string("option '") + option + "' needs " + what
                          : terminal::quoted(value) + " is no " + what + " (" +
                                std::to_string(least) + " to " + std::to_string(most) + ")";
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word(args[i]);
    if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (const auto rate = cli::optionValue(args, i, "--rate")) {
      options.rate = number(*rate, "--rate", "number of scans a second", 1, kMostRate);
      if (!options.rate) return std::nullopt;
    } else if (const auto seconds = cli::optionValue(args, i, "--duration")) {
      options.seconds = number(*seconds, "--duration", "number of seconds", 1, kMostSeconds);
      if (!options.seconds) return std::nullopt;
    } else if (const auto scans = cli::optionValue(args, i, "--buffer")) {
      const auto buffer = number(*scans, "--buffer", "number of scans", 1, kMostBuffer);
      if (!buffer) return std::nullopt;
      options.bufferScans = *buffer;
    } else if (const auto list = cli::optionValue(args, i, "--channels")) {
      // One run of channels: a stream takes LOW to HIGH.
      const auto channels = halden::parseChannelList(*list);
      int low = 0;
      int high = halden::kChannels - 1;
      if (channels) {
        while (low < high && !(*channels)[low]) ++low;
        while (high > low && !(*channels)[high]) --high;
      }
      if (!channels || static_cast<int>(channels->count()) != high - low + 1) {
        error = list->empty()
                    ? "option '--channels' needs channels LOW-HIGH"
                    : terminal::quoted(*list) + " is no run of channels LOW-HIGH (0 to 15)";
        return std::nullopt;
      }
      options.lowChannel = low;
      options.highChannel = high;
    } else if (const auto path = cli::optionValue(args, i, "--record")) {
      const auto format = formatOf(*path);
      if (!format) {
        error = path->empty() ? "option '--record' needs a file name"
                              : terminal::quoted(*path) +
                                    " is no recording's name (FILE.csv, FILE.h5, or - for CSV "
                                    "on standard output)";
        return std::nullopt;
      }
      options.record = *path;
      options.format = *format;
    } else {
      error = (word.starts_with('-') ? "unknown option " : "unexpected argument ") +
              terminal::quoted(word);
      return std::nullopt;
    }
  }
  if (!options.help && !options.version && options.record.empty()) {
    error = "no recording: --record FILE.csv, FILE.h5 or - is needed";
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
