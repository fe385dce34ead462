// SPDX-License-Identifier: GPL-2.0-or-later
#include "standard_options.h"

#include <cerrno>

#include "boardtools_version.h"
#include "messages.h"
#include "system_error.h"

namespace cli {

// Only the first argument is looked at, so "--version --help" gives kVersion and "-x --help" gives
// kNone; an empty list is kNone.
StandardOption findStandardOption(std::span<const std::string> args) {
  if (args.empty()) return StandardOption::kNone;
  if (args[0] == "--help") return StandardOption::kHelp;
  if (args[0] == "--version") return StandardOption::kVersion;
  return StandardOption::kNone;
}

void printVersion(std::FILE *out, const char *program, const char *package) {
  std::fprintf(out, "%s (%s) %s\n", program, package, BOARDTOOLS_VERSION);
}

bool outputComplete(const char *program) {
  // errno is cleared so that a nonzero value afterwards comes from this flush; a stream already in
  // error with errno still 0 is reported as "output lost".
  errno = 0;
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost) {
    say(program, std::string("write error on standard output: ") +
                     (errno != 0 ? fileio::systemError() : "output lost"));
  }
  return !lost;
}

}  // namespace cli
