// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/boards.h"

#include "support/new_boards.h"

namespace testsupport {
namespace {

// A new board of the kind, as new_boards.json has it, with its base and type
// when given, then keys: a null one removes the field.
Json newBoard(const char *kind, std::optional<int> type, std::optional<int> base,
              const Json &keys) {
  Json board = Json::parse(kNewBoardsJson).at("new_boards").at(kind);
  if (type) board["type"] = *type;
  if (base) board["base"] = *base;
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

Json serialBoard(std::optional<int> base, const Json &keys) {
  return newBoard("serial", std::nullopt, base, keys);
}

Json analogBoard(std::optional<int> type, std::optional<int> base, const Json &keys) {
  return newBoard("analog", type, base, keys);
}

Json daqBoard(std::optional<int> base, const Json &keys) {
  return newBoard("daq", std::nullopt, base, keys);
}

Json boardsFile(Json boards, const char *clock, const Json &top) {
  Json doc = {{"clock", clock}, {"boards", std::move(boards)}};
  for (const auto &[key, value] : top.items()) doc[key] = value;
  return doc;
}

}  // namespace testsupport
