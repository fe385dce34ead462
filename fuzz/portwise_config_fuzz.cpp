// SPDX-License-Identifier: GPL-2.0-or-later
// portwise's tolerant configuration-file reader on arbitrary file contents.
#include <cstdio>

#include "board.h"
#include "config_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::MemoryFile file;
  static std::FILE *sink = std::fopen("/dev/null", "w");
  file.assign(data, size);
  console::Input noInput{std::string_view()};
  portwise::State state;
  state.out = sink;
  state.in = &noInput;
  portwise::readConfigFile(state, file.path());
  if (!state.image.loaded) __builtin_trap();  // an opened file always counts as loaded
  // What was read must pack and format without trouble.
  portwise::packProtocols(state.image);
  portwise::formatConfigFile(state.image);
  portwise::showImage(state);
  return 0;
}
