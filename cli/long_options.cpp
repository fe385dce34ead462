// SPDX-License-Identifier: GPL-2.0-or-later
#include "long_options.h"

#include <getopt.h>

#include <vector>

#include "escaped.h"

namespace cli {

bool readLongOptions(std::span<char *const> args, std::span<const LongOption> options,
                     const std::function<bool(std::size_t, std::string_view)> &take,
                     std::string &why) {
  // getopt_long names an option by its `val`: its place here, plus one, so
  // that no option is 0, '?' or ':' among the first 57.
  std::vector<option> table;
  for (std::size_t i = 0; i < options.size(); ++i) {
    table.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument,
                     nullptr, static_cast<int>(i + 1)});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  // getopt_long's own argv: a program's name first, as it expects. It is
  // only read ("+" permutes nothing), and only our messages name it.
  static char name[] = "program";
  std::vector<char *> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  const auto refuse = [&](std::string_view word) {
    why = (word.starts_with('-') ? "unknown option " : "unexpected argument ") +
          terminal::quoted(word);
    return false;
  };
  // The messages are ours. "+" stops at the first word that is no option,
  // which is refused, rather than looking past it; ":" tells a missing value
  // from an unknown option; optind 0 makes glibc start afresh.
  opterr = 0;
  optind = 0;
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const int got = getopt_long(argc, argv.data(), "+:", table.data(), nullptr);
    if (got == -1) {
      // getopt_long takes "--" as the end of the options, after which a
      // program here expects nothing.
      if (at < argc && std::string_view(argv[at]) == "--") return refuse(argv[at]);
      if (optind < argc) return refuse(argv[optind]);
      return true;
    }
    // The option, also when its value is missing (':'), as optopt then names it.
    const int id = got == ':' ? optopt : got;
    const std::string_view word(argv[at]);
    if (id < 1 || id > static_cast<int>(options.size())) return refuse(word);
    const std::string whole = std::string("--") + options[id - 1].name;
    if (word != whole && !word.starts_with(whole + "=")) return refuse(word);
    if (!take(static_cast<std::size_t>(id - 1), got != ':' && optarg != nullptr ? optarg : "")) {
      return false;
    }
  }
}

}  // namespace cli
