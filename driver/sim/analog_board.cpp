// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/analog_board.h"

#include <algorithm>
#include <array>

#include "zebud.h"

namespace zebud::sim {

// An address past the 128-byte EEPROM still writes the caller's value (0xFF, the byte every cell
// starts as when parsed) and returns ZEB_ERR_ARGUMENT, so value must always point somewhere
// writable.
int AnalogBoard::get(uint16_t address, uint8_t *value) const {
  if (address >= kEepromSize) {
    *value = 0xFF;
    return ZEB_ERR_ARGUMENT;
  }
  *value = eeprom[address];
  return ZEB_OK;
}

int AnalogBoard::set(uint16_t address, uint8_t value, std::optional<Edit> &edit) {
  if (address >= kEepromSize) return ZEB_ERR_ARGUMENT;
  // A stuck cell answers ZEB_OK but changes neither the byte nor edit, so nothing of the write
  // reaches the boards file.
  if (stuck[address]) return ZEB_OK;
  eeprom[address] = value;
  // The new byte goes to this index of the file's "eeprom" array, with 0xFF as the fill value.
  edit = setArrayElement("eeprom", address, value, 0xFF);
  return ZEB_OK;
}

// No "init_status" member gives 0; one given must be an integer within the int32 range.
int parseInitStatus(const Json &j, const std::string &where) {
  const Json *status = member(j, "init_status");
  if (status == nullptr) return 0;
  return static_cast<int>(
      readInteger(*status, fieldName(where, "init_status"), INT32_MIN, INT32_MAX));
}

AnalogBoard parseAnalogBoard(const Json &j, const std::string &where, size_t index) {
  AnalogBoard board;
  const Json *type = member(j, "type");
  std::optional<int64_t> code = type != nullptr ? integerOf(*type) : std::nullopt;
  constexpr std::array<int64_t, 3> kTypes{ZEB_BOARD_MOBREY, ZEB_BOARD_VARNEL, ZEB_BOARD_KESTRIN};
  // Only the three analog codes pass; a missing or non-integer "type" fails the same way as an
  // unknown code.
  if (!code || std::find(kTypes.begin(), kTypes.end(), *code) == kTypes.end()) {
    throw FileError(fieldName(where, "type") +
                    ": expected 12 (Mobrey), 15 (Varnel) or 16 (Kestrin)");
  }
  board.type = static_cast<uint8_t>(*code);
  const Json *base = member(j, "base");
  if (base == nullptr) throw FileError(fieldName(where, "base") + ": missing");
  board.base = static_cast<uint16_t>(readInteger(*base, fieldName(where, "base"), 0, 0xFFFF));
  board.ref = {index, "analog", board.base, board.type};
  board.eeprom.fill(0xFF);
  if (const Json *eeprom = member(j, "eeprom")) {
    std::vector<uint8_t> bytes =
        readBytes(*eeprom, fieldName(where, "eeprom"), AnalogBoard::kEepromSize);
    // readBytes is given kEepromSize as its limit, and the bytes fill from address 0 up: four
    // bytes set addresses 0..3 and the rest keep 0xFF.
    std::copy(bytes.begin(), bytes.end(), board.eeprom.begin());
  }
  if (const Json *stuck = member(j, "eeprom_stuck")) {
    const std::string place = fieldName(where, "eeprom_stuck");
    if (!stuck->is_array()) throw FileError(place + ": expected an array of addresses 0..127");
    for (size_t i = 0; i < stuck->size(); ++i) {
      const int64_t address = readInteger((*stuck)[i], place + "[" + std::to_string(i) + "]", 0,
                                          AnalogBoard::kEepromSize - 1);
      // An address listed twice just sets the same flag again.
      board.stuck[static_cast<size_t>(address)] = true;
    }
  }
  board.initStatus = parseInitStatus(j, where);
  return board;
}

}  // namespace zebud::sim
