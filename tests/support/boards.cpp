// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/boards.h"

#include <vector>

namespace testsupport {
namespace {

Json withKeys(Json board, const Json &keys) {
  for (const auto &[key, value] : keys.items()) {
    if (value.is_null()) {
      board.erase(key);
    } else {
      board[key] = value;
    }
  }
  return board;
}

}  // namespace

Json serialBoard(int base, const Json &keys) {
  return withKeys({{"kind", "serial"},
                   {"base", base},
                   {"eeprom", std::vector<int>(32, 0xFF)},
                   {"registers", std::vector<int>(256, 0)}},
                  keys);
}

Json analogBoard(int type, int base, const Json &keys) {
  return withKeys(
      {{"kind", "analog"}, {"type", type}, {"base", base}, {"eeprom", std::vector<int>(128, 0xFF)}},
      keys);
}

Json daqBoard(int base, const Json &keys) {
  return withKeys({{"kind", "daq"},
                   {"type", 19},
                   {"base", base},
                   {"ad", std::vector<int>(16, 0)},
                   {"dio_in", 0},
                   {"da", std::vector<int>(4, 2048)},
                   {"dio_out", 0}},
                  keys);
}

Json boardsFile(Json boards, const char *clock, const Json &top) {
  Json doc = {{"clock", clock}, {"boards", std::move(boards)}};
  for (const auto &[key, value] : top.items()) doc[key] = value;
  return doc;
}

}  // namespace testsupport
