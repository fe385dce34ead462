// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "escaped.h"
#include "long_options.h"
#include "program_error.h"
#include "text.h"

namespace halden {

namespace {

// Gives one environment setting for the display-failure line: "NAME=" followed by the escaped
// value, or "NAME unset" when the variable is absent.
std::string setting(const char *name) {
  const char *value = std::getenv(name);
  return value ? formatText("%s=", name) + terminal::escaped(value) : formatText("%s unset", name);
}

// A number of scans per second: a plain decimal number above 0, such as
// 20000 or 0.5. Whether the board runs it is the board's to say, once open.
std::optional<double> parseRate(std::string_view text) {
  // A sign is refused before parsing, so "+5" and "-5" both fail. The fixed format also takes no
  // exponent, so "2e4" stops at 'e' and fails the check below.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double rate = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), rate, std::chars_format::fixed);
  // The whole text must be a number: for "20000x", end stops at 'x' and the rate is refused. A
  // value too large for a double comes back as an error here.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which isfinite turns away. Zero, "0.0" and "-0" never
  // pass the check against 0.
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return rate;
}

}  // namespace

// readLongOptions hands each option it finds to take, by its index in kOptions, together with its
// value. The first value take refuses ends the reading.
std::optional<Options> parseCommandLine(std::span<char *const> args, std::string &error) {
  // These values index kOptions, so the enum and the array must list the options in the same
  // order.
  enum : std::size_t { kHelp, kVersion, kChart, kRecord, kRate, kRecordChannels, kRecordEvery };
  static constexpr std::array<cli::LongOption, 7> kOptions{{
      {"help", false},
      {"version", false},
      {"chart", false},
      {"record", true},
      {"rate", true},
      {"record-channels", true},
      {"record-every", true},
  }};
  Options options;
  // Takes one option and its value; false, with `error` set, for a value
  // that cannot be used. A missing value comes as an empty one: each says
  // what it needs.
  const auto take = [&](std::size_t found, std::string_view value) {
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
      // Only kRecordEvery reaches here, since every other index has its own case. An empty value
      // fails parseEvery and gets the "needs" message.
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
  // On failure, error holds the reason, set either by readLongOptions itself or by take.
  if (!cli::readLongOptions(args, kOptions, take, error)) return std::nullopt;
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

// Installed only while the application object is made. A fatal message gives one line naming the
// platform settings, then ends with status 1 through _Exit, skipping destructors and exit
// handlers.
void endWithoutDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtFatalMsg) {
    tellError("cannot open the display (" + setting("QT_QPA_PLATFORM") + ", " + setting("DISPLAY") +
              ", " + setting("WAYLAND_DISPLAY") + ")");
    std::_Exit(EXIT_FAILURE);
  }
  // Warnings of the platforms tried on the way are the fatal line's detail.
  if (context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0) return;
  // Any other message is printed as Qt would, with its own format, on standard error.
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace halden
