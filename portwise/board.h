// SPDX-License-Identifier: GPL-2.0-or-later
// The serial board's configuration in memory (the BoardImage) and the
// board access built on raw port I/O: the EEPROM handshake and the five
// operations that move the image between EEPROM, live registers and screen.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input.h"

namespace portwise {

inline constexpr int kPortCount = 8;
// The board decodes eight I/O ports from its base: the last base whose ports
// all lie below 0x10000.
inline constexpr std::uint32_t kLastBase = 0xFFFF - 7;

struct PortConfig {
  std::int32_t address = 0;    // I/O address; the board keeps address >> 3 in one byte
  std::int32_t interrupt = 0;  // the board keeps one byte
  std::int32_t protocol = 0;   // 0 RS232, 1 RS422, 3 RS485; two bits on the board
};

struct BoardImage {
  std::uint32_t base = 0;  // 0: no base address given yet
  std::array<PortConfig, kPortCount> ports{};
  bool loaded = false;  // a whole configuration came in; never cleared
};

// The program's one state record. Output goes to `out` (stdout in the
// program, a memory stream in tests); every answer is read from `in`.
struct State {
  BoardImage image;
  std::FILE *out = nullptr;
  console::Input *in = nullptr;
  bool inputEnded = false;  // end of input at a prompt: the program ends
};

// Protocol codes packed two bits per port: ports 0..3 in the low byte,
// ports 4..7 in the high byte. Codes are not masked first, so a code above 3
// spills into the following ports' bits (and past bit 7 is lost).
struct PackedProtocols {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
};
PackedProtocols packProtocols(const BoardImage &image);
std::int32_t unpackProtocol(PackedProtocols packed, int port);
const char *protocolName(std::int32_t protocol);

// Prompts: print `text`, read one token, leave the rest of the line unread.
// Text that does not scan stays in the input and leaves `value` as it was.
// At the end of the input state.inputEnded is set: the program then ends.
enum class Answer { kScanned, kNotScanned, kEnded };
Answer promptHex(State &state, const char *text, std::uint32_t &value);
Answer promptDec(State &state, const char *text, std::int32_t &value);
Answer promptWord(State &state, const char *text, std::string &value);

// The EEPROM handshake through the command/status/data ports at base+4/+5.
bool writeEepromByte(State &state, std::uint8_t address, std::uint8_t value);
bool readEepromByte(State &state, std::uint8_t address, std::uint8_t &value);

bool loadFromEeprom(State &state);
bool saveToEeprom(State &state);
void showEeprom(State &state);
bool programBoard(State &state);
void showImage(State &state);
// One setserial line per port with a nonzero address, telling Linux's serial
// driver where the board put it: port n is /dev/ttyS<firstTty + n>.
void showSetserial(State &state, std::int32_t firstTty);

}  // namespace portwise
