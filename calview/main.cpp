// SPDX-License-Identifier: GPL-2.0-or-later
// calview: inspects and edits the calibration EEPROM of an analog I/O board.
#include <unistd.h>
#include <cstdio>

#include "calview.h"

int main() {
  console::Input in(STDIN_FILENO);
  calview::State state{in, stdout};
  const int status = calview::Run(state);
  // Output that never arrived (a full disk) must not pass for a dump.
  return console::OutputComplete("calview") ? status : calview::kExitOutputLost;
}
