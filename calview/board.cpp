// SPDX-License-Identifier: GPL-2.0-or-later
// The analog board models and how a board is opened.
#include <strings.h>

#include <string>

#include "calview.h"

namespace calview {
namespace {

// How the analog boards are opened: access mode 1, their 10 MHz clock, and
// five wait states on each port access.
constexpr std::uint8_t kBoardMode = 1;
constexpr std::uint32_t kBoardClockHz = 10000000;
constexpr std::uint8_t kBoardWaitStates = 5;

}  // namespace

const BoardModel *modelNamed(std::string_view name) {
  for (const BoardModel &model : kModels) {
    const std::string_view known(model.name);
    if (name.size() == known.size() &&
        ::strncasecmp(name.data(), known.data(), known.size()) == 0) {
      return &model;
    }
  }
  return nullptr;
}

const BoardModel &modelOfType(std::uint8_t type) {
  for (const BoardModel &model : kModels) {
    if (model.type == type) return model;
  }
  return kModels[0];  // unreachable: every type calview passes comes from kModels
}

int openBoard(std::uint8_t type, std::uint16_t base, BoardHandle &board) {
  BoardConfigBlock block{};
  block.base = base;
  block.mode = kBoardMode;
  block.clock = kBoardClockHz;
  block.waitStates = kBoardWaitStates;
  return zebInitBoard(type, &block, &board) & 0xFF;
}

}  // namespace calview
