// calview: inspects and edits the calibration EEPROM of an analog I/O board.
#include <unistd.h>
#include <cstdio>

#include "calview.h"

int main() {
  console::Input in(STDIN_FILENO);
  calview::State state{in, stdout};
  return calview::Run(state);
}
