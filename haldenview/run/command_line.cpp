// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "escaped.h"
#include "program_error.h"
#include "text.h"

namespace halden {

namespace {

std::string setting(const char *name) {
  const char *value = std::getenv(name);
  return value ? formatText("%s=", name) + terminal::escaped(value) : formatText("%s unset", name);
}

// A number of scans per second: a plain decimal number above 0, such as
// 20000 or 0.5. Whether the board runs it is the board's to say, once open.
std::optional<double> parseRate(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double rate = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), rate, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}

}  // namespace

std::optional<Options> parseCommandLine(std::span<char *const> args, std::string &error) {
  enum Option { kHelp = 1, kVersion, kChart, kRecord, kRate, kRecordChannels, kRecordEvery };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {"chart", no_argument, nullptr, kChart},
      {"record", required_argument, nullptr, kRecord},
      {"rate", required_argument, nullptr, kRate},
      {"record-channels", required_argument, nullptr, kRecordChannels},
      {"record-every", required_argument, nullptr, kRecordEvery},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long's own argv: the program's name first, as it expects.
  std::vector<char *> argv{const_cast<char *>("Haldenview")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;
  // Its messages are ours: the offending word quoted and escaped, then the
  // usage hint. "+" stops at the first word that is no option, which is
  // refused below, rather than looking past it; ":" tells a missing value
  // from an unknown option. optind 0 starts it afresh.
  opterr = 0;
  optind = 0;
  Options options;
  // Takes one option and its value; false, with `error` set, for a value
  // that cannot be used. A missing value comes as an empty one: each says
  // what it needs.
  const auto take = [&](int found, std::string_view value) {
    switch (found) {
      case kHelp:
        options.help = true;
        return true;
      case kVersion:
        options.version = true;
        return true;
      case kChart:
        options.chart = true;
        return true;
      case kRecord:
        if (value.empty()) {
          error = "option '--record' needs a file name";
          return false;
        }
        options.record = value;
        return true;
      case kRate:
        if (const std::optional<double> rate = parseRate(value)) {
          options.rate = rate;
          return true;
        }
        error = value.empty()
                    ? "option '--rate' needs a number of scans per second"
                    : terminal::quoted(value) + " is no rate (scans per second, a number above 0)";
        return false;
      case kRecordChannels:
        if (const std::optional<ChannelSet> channels = parseChannelList(value)) {
          options.recordChoice.channels = *channels;
          return true;
        }
        error = value.empty() ? "option '--record-channels' needs a list of channels"
                              : terminal::quoted(value) +
                                    " is no list of channels (0 to 15 and ranges, such as 0-3,8)";
        return false;
      default:
        if (const std::optional<std::uint32_t> every = parseEvery(value)) {
          options.recordChoice.every = *every;
          return true;
        }
        error = value.empty() ? "option '--record-every' needs a number of scans"
                              : terminal::quoted(value) + " is no number of scans (1 to " +
                                    std::to_string(kMostEvery) + ")";
        return false;
    }
  };
  for (;;) {
    // No option has a short form, so an unknown one is always its word's
    // first: the word getopt_long was about to read.
    const int at = optind == 0 ? 1 : optind;
    const int found = getopt_long(argc, argv.data(), "+:", kOptions, nullptr);
    if (found == -1) break;
    if (found == ':') {
      // The last word, an option whose value is missing.
      take(optopt, {});
      return std::nullopt;
    }
    if (found == '?') {
      error = "unknown option " + terminal::quoted(argv[static_cast<std::size_t>(at)]);
      return std::nullopt;
    }
    if (!take(found, optarg != nullptr ? optarg : "")) return std::nullopt;
  }
  if (optind < argc) {
    error = "unexpected argument " + terminal::quoted(argv[static_cast<std::size_t>(optind)]);
    return std::nullopt;
  }
  return options;
}

std::string usageText() {
  return "Usage: Haldenview [OPTION]...\n"
         "The live panel of the Halden data-acquisition board.\n"
         "\n"
         "  --record FILE.csv       record the scans to FILE.csv from the start\n"
         "  --record-channels LIST  record only these A/D channels, such as 0-3,8\n"
         "  --record-every N        record only every Nth scan\n"
         "  --rate N                stream N scans a second from the board's own clock\n"
         "  --chart                 open the chart of the signals at start-up\n"
         "  --help                  show this help and end\n"
         "  --version               show the version and end\n"
         "\n"
         "On the panel, a right click opens the menu: Chart... (Ctrl+G),\n"
         "Record to file... / Stop recording (Ctrl+R), whose dialog also chooses\n"
         "the channels and every how many scans, and Stream at a fixed rate... /\n"
         "Stop streaming (Ctrl+T).\n"
         "\n"
         "The volt ranges come from hald.cfg in the current directory, or else from\n"
         "${XDG_CONFIG_HOME:-~/.config}/haldenview/hald.cfg. Qt's own options are not\n"
         "taken: QT_QPA_PLATFORM chooses the platform. See Haldenview(1).\n";
}

void endWithoutDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtFatalMsg) {
    tellError("cannot open the display (" + setting("QT_QPA_PLATFORM") + ", " + setting("DISPLAY") +
              ", " + setting("WAYLAND_DISPLAY") + ")");
    std::_Exit(EXIT_FAILURE);
  }
  // Warnings of the platforms tried on the way are the fatal line's detail.
  if (context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace halden
