// SPDX-License-Identifier: GPL-2.0-or-later
// The screen side of the board operations: the prompts, and the five
// operations that move the image between EEPROM, live registers and screen
// with their progress, listings and messages. The talking to the board is in
// board_access.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board_access.h"
#include "image.h"
#include "input.h"

namespace portwise {

// The program's one state record. Output goes to `out` (stdout in the
// program, a memory stream in tests); every answer is read from `in`.
struct State {
  BoardImage image;
  std::FILE *out = nullptr;
  console::Input *in = nullptr;
  bool inputEnded = false;  // end of input at a prompt: the program ends
};

// Prompts: print `text`, read one token, leave the rest of the line unread.
// Text that does not scan stays in the input and leaves `value` as it was.
// At the end of the input state.inputEnded is set: the program then ends.
enum class Answer { kScanned, kNotScanned, kEnded };
Answer promptHex(State &state, const char *text, std::uint32_t &value);
Answer promptDec(State &state, const char *text, std::int32_t &value);
Answer promptWord(State &state, const char *text, std::string &value);
// The board's base address, the one prompt for it wherever it is asked.
// Whether the board can be reached there is checked by each operation.
Answer promptBase(State &state, const char *text);

bool loadFromEeprom(State &state);
bool saveToEeprom(State &state);
void showEeprom(State &state);
bool programBoard(State &state);
void showImage(State &state);
// One setserial line per port with a nonzero address, telling Linux's serial
// driver where the board put it: port n is /dev/ttyS<firstTty + n>.
void showSetserial(State &state, std::int32_t firstTty);

}  // namespace portwise
