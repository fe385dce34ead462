// SPDX-License-Identifier: GPL-2.0-or-later
// calview: inspects and edits the calibration EEPROM of an analog I/O board.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "calview.h"
#include "standard_options.h"

int main(int argc, char **argv) {
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG and is
  // reported like a full disk, instead of SIGXFSZ ending the program unseen.
  std::signal(SIGXFSZ, SIG_IGN);
  console::Input in(STDIN_FILENO);
  calview::State state{in, stdout};
  const int status = calview::run(state, std::vector<std::string>(argv + 1, argv + argc));
  // Output that never arrived (a full disk) must not pass for a dump.
  return cli::outputComplete("calview") ? status : calview::kExitOutputLost;
}
