// SPDX-License-Identifier: GPL-2.0-or-later
#include "messages.h"

#include <unistd.h>

#include <string>

#include "safe_file.h"

namespace cli {

void say(std::string_view program, std::string_view message) {
  std::string line(program);
  line.append(": ").append(message).append("\n");
  // Standard error closed or full: there is nowhere else to tell it.
  (void)fileio::writeAll(STDERR_FILENO, line);
}

void sayUnusable(std::string_view program, std::string_view reason) {
  say(program,
      std::string(reason) + "\nTry '" + std::string(program) + " --help' for more information.");
}

}  // namespace cli
