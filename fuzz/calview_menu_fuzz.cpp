// SPDX-License-Identifier: GPL-2.0-or-later
// calview's board choice, address prompt, one-key menu and boot-mode reply fed
// a whole script of input, on a simulated analog board.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "calview.h"
#include "fuzz_support.h"
#include "zebud.h"

namespace {

const char *const kBoards = R"({"boards": [{"kind": "analog", "type": 15, "base": 768,
  "eeprom": [1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 10, 0, 0, 132, 195, 80, 255, 255, 255, 128, 0, 0, 20, 0, 0, 2, 0, 0,
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 1, 2, 3, 4, 1, 2, 3, 4]}]})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::scratchBoards();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::resetBoards(kBoards);
  static std::FILE *sink = std::fopen("/dev/null", "w");
  console::Input in(std::string_view(reinterpret_cast<const char *>(data), size));
  calview::State state{in, sink};
  calview::run(state);
  zebFree();  // the start-up failures leave the library open
  return 0;
}
