// SPDX-License-Identifier: GPL-2.0-or-later
// portwise: configures the Talvo serial board from its EEPROM, a file or
// typed input, from one command line or an interactive menu.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "input.h"
#include "standard_options.h"

int main(int argc, char **argv) {
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG and is
  // reported like a full disk, instead of SIGXFSZ ending the program unseen.
  std::signal(SIGXFSZ, SIG_IGN);
  console::Input in(STDIN_FILENO);
  portwise::State state;
  state.out = stdout;
  state.in = &in;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = portwise::runPortwise(state, args);
  // Output that never arrived (a full disk) must not pass for a listing.
  return cli::outputComplete("portwise") ? status : 1;
}
