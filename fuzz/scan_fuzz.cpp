// SPDX-License-Identifier: GPL-2.0-or-later
// The formatted-scan reader on arbitrary input: the first byte picks one of
// the patterns the programs use, the rest is the text it is matched against.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  constexpr std::array<std::string_view, 9> kPatterns{"BASEADDRESS=%x\r\n",
                                                      "[PORT %d]\r\n",
                                                      "SERIALPROTOCOL=%d %s\r\n",
                                                      "ADMAX=%f\r\n",
                                                      "%x",
                                                      "%d",
                                                      "%s",
                                                      "%f %x %d",
                                                      "%%literal %x\n"};
  std::string_view pattern = kPatterns[data[0] % kPatterns.size()];
  console::Input in(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));
  std::uint32_t hex = 0;
  std::int32_t dec = 0;
  float real = 0;
  std::string word;
  // Keep scanning until the input is used up, as the readers of whole files do;
  // a scan that consumes nothing is followed by a line skip so the loop ends.
  for (int round = 0; round < 1000 && !in.atEnd(); ++round) {
    int assigned = 0;
    switch (data[0] % kPatterns.size()) {
      case 2:
        assigned = console::scan(in, pattern, {&dec, console::Word{&word, 255}});
        break;
      case 3:
        assigned = console::scan(in, pattern, {&real});
        break;
      case 5:
        assigned = console::scan(in, pattern, {&dec});
        break;
      case 6:
        assigned = console::scan(in, pattern, {console::Word{&word, 16}});
        break;
      case 7:
        assigned = console::scan(in, pattern, {&real, &hex, &dec});
        break;
      default:
        assigned = console::scan(in, pattern, {&hex});
    }
    if (assigned == 0 && !console::readLine(in, 255)) break;
  }
  if (word.size() > 255) __builtin_trap();
  return 0;
}
