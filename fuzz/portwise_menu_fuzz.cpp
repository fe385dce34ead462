// SPDX-License-Identifier: GPL-2.0-or-later
// portwise's menu, prompts and manual entry fed a whole script of input, on a
// simulated serial board (virtual clock, so EEPROM waits cost nothing).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "fuzz_support.h"
#include "zebud.h"

namespace {

const char *const kBoards = R"({"clock": "virtual", "boards": [
  {"kind": "serial", "base": 768, "answer_reads": 40,
   "eeprom": [127, 95, 125, 93, 32, 33, 0, 255, 4, 3, 5, 7, 10, 11, 0, 255, 52, 79]}]})";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::scratchBoards();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view script(reinterpret_cast<const char *>(data), size);
  // File names stay inside the scratch folder: no path may lead out of it.
  if (script.find('/') != std::string_view::npos) return 0;
  fuzz::resetBoards(kBoards);
  static std::FILE *sink = std::fopen("/dev/null", "w");
  console::Input in(script);
  portwise::State state;
  state.out = sink;
  state.in = &in;
  portwise::runPortwise(state, {});
  zebFree();
  return 0;
}
