// SPDX-License-Identifier: GPL-2.0-or-later
// calview: dumps, calibration table, boot calibration mode and reference
// voltages of an analog I/O board's EEPROM, behind a one-key menu.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "input.h"
#include "zebud.h"

namespace calview {

// The program's one state record: where keys and replies come from, where
// text goes, and the board that the views read and write.
struct State {
  console::Input &in;
  std::FILE *out;
  BoardHandle board = 0;
};

// EEPROM map of the analog boards.
inline constexpr int kEepromSize = 128;
inline constexpr std::uint16_t kBootValues = 0;   // TrimDAC 0..3 in force at power-up
inline constexpr std::uint16_t kReferences = 32;  // six voltages of three bytes
inline constexpr std::uint16_t kModeTable = 64;   // sixteen modes of four TrimDAC values
inline constexpr int kModes = 16;
inline constexpr int kTrimDacs = 4;
inline constexpr int kReferenceCount = 6;

// Exit status when standard input ends before a board model was chosen;
// 1 and 2 are the library and board start-up failures.
inline constexpr int kExitNoBoardChosen = 3;
// Exit status when standard output could not be written (a full disk).
inline constexpr int kExitOutputLost = 4;

// The views. Those that wait for a key or a reply return false when the input
// has ended, which the menu takes as quit.
bool dumpEeprom(State &s, bool hex);
bool showCalibration(State &s);
bool bootMode(State &s);
void showReferences(State &s);

// A stored reference voltage: sign bit, 6 bits of whole volts, then a 17-bit
// count of 1/100000 volt.
double decodeReference(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);

// The whole program: library, board choice, base address, board, menu.
// The arguments are ignored but for "--help" and "--version", which print
// and end before the library is opened. Returns the exit status.
int run(State &s, const std::vector<std::string> &args = {});

}  // namespace calview
