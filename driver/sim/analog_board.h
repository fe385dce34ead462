// SPDX-License-Identifier: LGPL-2.1-or-later
// The analog I/O boards (Varnel, Kestrin, Mobrey): as far as the programs
// reach them, a 128-byte calibration EEPROM read and written by handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/json_read.h"

namespace zebud::sim {

struct AnalogBoard {
  static constexpr unsigned kEepromSize = 128;

  BoardRef ref;
  uint8_t type = 0;
  uint16_t base = 0;
  std::array<uint8_t, kEepromSize> eeprom{};
  // Cells that no longer take a write ("eeprom_stuck"): the write is
  // answered as done and the byte keeps its value, as a worn EEPROM cell does.
  std::array<bool, kEepromSize> stuck{};
  int initStatus = 0;

  // ZEB_ERR_ARGUMENT (and 0xFF) for an address past the EEPROM.
  int get(uint16_t address, uint8_t *value) const;
  // On success edit holds the change to keep in the boards file.
  int set(uint16_t address, uint8_t value, std::optional<Edit> &edit);
};

AnalogBoard parseAnalogBoard(const Json &j, const std::string &where, size_t index);

// "init_status" of a board: what zebInitBoard returns instead of a handle.
int parseInitStatus(const Json &j, const std::string &where);

}  // namespace zebud::sim
