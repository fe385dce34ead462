// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <getopt.h>

#include <array>
#include <string_view>
#include <vector>

#include "escaped.h"
#include "number.h"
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

std::optional<Options> parseOptions(std::span<char *const> args, std::string &why) {
  Options options;
  // A whole number from `least` to `most` given to `option`, or the reason
  // it is not one in why.
  const auto number = [&](std::string_view value, const char *option, const char *what,
                          std::uint32_t least, std::uint32_t most) -> std::optional<std::uint32_t> {
    const auto n = cli::parseNumber(value, 10, most);
    if (n && *n >= least) return n;
    why = value.empty() ? std::string("option '") + option + "' needs " + what
                        : terminal::quoted(value) + " is no " + what + " (" +
                              std::to_string(least) + " to " + std::to_string(most) + ")";
    return std::nullopt;
  };
  // getopt_long with '+' stops at the first word that is no option, as a
  // word out of place is refused; ':' reports a missing value as such.
  enum : int { kHelp = 1, kVersion, kRate, kDuration, kBuffer, kChannels, kRecord };
  static constexpr std::array<option, 8> kLong{{
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {"rate", required_argument, nullptr, kRate},
      {"duration", required_argument, nullptr, kDuration},
      {"buffer", required_argument, nullptr, kBuffer},
      {"channels", required_argument, nullptr, kChannels},
      {"record", required_argument, nullptr, kRecord},
      {nullptr, 0, nullptr, 0},
  }};
  std::vector<char *> argv{const_cast<char *>("haldenrec")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  const auto refused = [&](std::string_view word) {
    why = (word.starts_with('-') ? "unknown option " : "unexpected argument ") +
          terminal::quoted(word);
    return std::nullopt;
  };
  opterr = 0;  // the messages are ours
  optind = 0;  // glibc: start afresh, as for a program's one command line
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const int got = getopt_long(argc, argv.data(), "+:", kLong.data(), nullptr);
    if (got == -1) {
      // getopt_long takes "--" as the end of the options: none is expected here.
      if (at < argc && std::string_view(argv[at]) == "--") return refused(argv[at]);
      if (optind < argc) return refused(argv[optind]);
      break;
    }
    // The option, also when its value is missing (':'), as optopt then names it.
    const int id = got == ':' ? optopt : got;
    const std::string_view word(argv[at]);
    if (id < kHelp || id > kRecord) return refused(word);
    // getopt_long also takes an option by any unambiguous start of its name:
    // the options stay spelt out whole.
    const std::string name = std::string("--") + kLong[id - 1].name;
    if (word != name && !word.starts_with(name + "=")) return refused(word);
    const std::string_view value = got != ':' && optarg != nullptr ? optarg : "";
    switch (id) {
      case kHelp:
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case kRate:
        options.rate = number(value, "--rate", "number of scans a second", 1, kMostRate);
        if (!options.rate) return std::nullopt;
        break;
      case kDuration:
        options.seconds = number(value, "--duration", "number of seconds", 1, kMostSeconds);
        if (!options.seconds) return std::nullopt;
        break;
      case kBuffer: {
        const auto buffer = number(value, "--buffer", "number of scans", 1, kMostBuffer);
        if (!buffer) return std::nullopt;
        options.bufferScans = *buffer;
        break;
      }
      case kChannels: {
        // One run of channels: a stream takes LOW to HIGH.
        const auto channels = halden::parseChannelList(value);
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
          return std::nullopt;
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
          return std::nullopt;
        }
        options.record = value;
        options.format = *format;
        break;
      }
    }
  }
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
