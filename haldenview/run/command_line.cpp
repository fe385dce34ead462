// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "escaped.h"
#include "option_value.h"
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
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word(args[i]);
    // An option's value: "--record FILE" or "--record=FILE"; false when the
    // word is another option.
    std::string_view value;
    const auto valueOf = [&](std::string_view option) {
      const std::optional<std::string_view> given = cli::optionValue(args, i, option);
      if (given) value = *given;
      return given.has_value();
    };
    if (word == "--help") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--chart") {
      options.chart = true;
    } else if (valueOf("--record")) {
      if (value.empty()) {
        error = "option '--record' needs a file name";
        return std::nullopt;
      }
      options.record = value;
    } else if (valueOf("--rate")) {
      const std::optional<double> rate = parseRate(value);
      if (!rate) {
        error = value.empty()
                    ? "option '--rate' needs a number of scans per second"
                    : terminal::quoted(value) + " is no rate (scans per second, a number above 0)";
        return std::nullopt;
      }
      options.rate = rate;
    } else if (valueOf("--record-channels")) {
      const std::optional<ChannelSet> channels = parseChannelList(value);
      if (!channels) {
        error = value.empty() ? "option '--record-channels' needs a list of channels"
                              : terminal::quoted(value) +
                                    " is no list of channels (0 to 15 and ranges, such as 0-3,8)";
        return std::nullopt;
      }
      options.recordChoice.channels = *channels;
    } else if (valueOf("--record-every")) {
      const std::optional<std::uint32_t> every = parseEvery(value);
      if (!every) {
        error = value.empty() ? "option '--record-every' needs a number of scans"
                              : terminal::quoted(value) + " is no number of scans (1 to " +
                                    std::to_string(kMostEvery) + ")";
        return std::nullopt;
      }
      options.recordChoice.every = *every;
    } else {
      error = (word.starts_with('-') ? "unknown option " : "unexpected argument ") +
              terminal::quoted(word);
      return std::nullopt;
    }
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
    std::fprintf(stderr, "Haldenview: cannot open the display (%s, %s, %s)\n",
                 setting("QT_QPA_PLATFORM").c_str(), setting("DISPLAY").c_str(),
                 setting("WAYLAND_DISPLAY").c_str());
    std::_Exit(EXIT_FAILURE);
  }
  // Warnings of the platforms tried on the way are the fatal line's detail.
  if (context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0) return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace halden
