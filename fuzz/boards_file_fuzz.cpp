// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated-board file loader: arbitrary file contents opened by zebInit.
// A bad file must give a nonzero status (and one line on stderr), never a crash.
#include <cstdlib>

#include "fuzz_support.h"
#include "zebud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::MemoryFile file;
  file.assign(data, size);
  setenv("ZEBUD_SIM", file.path().c_str(), 1);
  unsetenv("ZEBUD_TRACE");
  unsetenv("ZEBUD_BACKEND");
  fuzz::QuietStderr quiet;
  if (zebInit(ZEB_VERSION_PORTWISE) == 0) {
    // A file that loaded must also serve the boards it describes.
    uint8_t value;
    zebInp(0x304, &value);
    BoardConfigBlock block{};
    block.base = 0x300;
    BoardHandle handle = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) == 0) {
      zebGetEEPROM(handle, 0, &value);
      zebFreeBoard(handle);
    }
  }
  zebFree();
  return 0;
}
