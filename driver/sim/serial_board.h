// SPDX-License-Identifier: LGPL-2.1-or-later
// The eight-port serial board: a register file behind an index/data port pair
// and a 32-byte configuration EEPROM behind a command/status/data port trio.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/clock.h"
#include "sim/json_read.h"

namespace zebud::sim {

struct SerialBoard {
  static constexpr unsigned kPorts = 8;  // the board decodes base..base+7
  static constexpr unsigned kEepromSize = 32;

  BoardRef ref;
  uint16_t base = 0;
  std::array<uint8_t, kEepromSize> eeprom{};
  std::array<uint8_t, 256> registers{};
  uint32_t eepromWriteMs = 5;
  uint32_t eepromReadMs = 0;
  std::optional<uint64_t> answerReads;   // read commands answered before it hangs
  std::optional<uint64_t> answerWrites;  // likewise for write commands
  std::optional<uint8_t> readback;       // what register 0x80 gives instead of register 0

  // Run-time state, never saved.
  uint8_t index = 0;
  uint8_t latch = 0xFF;
  SimClock::Duration busyUntil{0};
  bool hung = false;
  uint64_t readCommands = 0;
  uint64_t writeCommands = 0;

  bool decodes(uint16_t port) const { return port >= base && unsigned(port - base) < kPorts; }

  uint8_t read(unsigned offset, const SimClock &clock) const;
  // Returns the change to keep in the boards file, if the write made one.
  std::optional<Edit> write(unsigned offset, uint8_t value, const SimClock &clock);
  // The change made by write(offset, ...) could not be kept: go back to
  // `before`. An EEPROM write cycle that did not complete leaves the board
  // busy until its next command, so the program sees the write time out.
  void rollBackWrite(const SerialBoard &before, unsigned offset);
};

// where names the board in messages, e.g. "boards[0]"; throws FileError.
SerialBoard parseSerialBoard(const Json &j, const std::string &where, size_t index);

}  // namespace zebud::sim
