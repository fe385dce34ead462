// SPDX-License-Identifier: LGPL-2.1-or-later
#include "report.h"

#include <unistd.h>

#include <string>

namespace zebud {

void report(std::string_view message) {
  std::string line = "zebud: ";
  line += message;
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zebud
