// SPDX-License-Identifier: GPL-2.0-or-later
// calview: dumps, calibration table, boot calibration mode and reference
// voltages of an analog I/O board's EEPROM, behind a one-key menu or from
// the command line.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input.h"
#include "zebud.h"

namespace calview {

// A read the board did not answer: the byte's address and the status.
struct ByteFault {
  std::uint16_t address;
  int status;
};

// The program's one state record: where keys and replies come from, where
// text goes, and the board that the views read and write.
struct State {
  console::Input &in;
  std::FILE *out;
  BoardHandle board = 0;
  // The command line examines every read and keeps the first that failed;
  // the menu shows whatever bytes come back.
  bool examineReads = false;
  std::optional<ByteFault> fault{};
};

// EEPROM map of the analog boards.
inline constexpr int kEepromSize = 128;
inline constexpr std::uint16_t kBootValues = 0;   // TrimDAC 0..3 in force at power-up
inline constexpr std::uint16_t kReferences = 32;  // six voltages of three bytes
inline constexpr std::uint16_t kModeTable = 64;   // sixteen modes of four TrimDAC values
inline constexpr int kModes = 16;
inline constexpr int kTrimDacs = 4;
inline constexpr int kReferenceCount = 6;

using Eeprom = std::array<std::uint8_t, kEepromSize>;

// The board models, in the order of the menu's board choice.
struct BoardModel {
  char key;          // the menu's key
  const char *name;  // as the menu shows it; the command line takes it in any case
  std::uint8_t type;
};
inline constexpr std::array<BoardModel, 3> kModels{{
    {'1', "Varnel", ZEB_BOARD_VARNEL},
    {'2', "Kestrin", ZEB_BOARD_KESTRIN},
    {'3', "Mobrey", ZEB_BOARD_MOBREY},
}};
const BoardModel *modelNamed(std::string_view name);  // nullptr for none
const BoardModel &modelOfType(std::uint8_t type);     // type is one of kModels'

// Opens the analog board of that type at base as the menu and the command
// line both do. Returns the library's status (0: the handle is in board).
int openBoard(std::uint8_t type, std::uint16_t base, BoardHandle &board);

// Exit status when standard input ends before a board model was chosen;
// 1 and 2 are the library and board start-up failures.
inline constexpr int kExitNoBoardChosen = 3;
// Exit status when standard output could not be written (a full disk).
inline constexpr int kExitOutputLost = 4;

// One EEPROM byte, one zebGetEEPROM call. With s.examineReads a failed read
// is kept in s.fault, and after it the board is not asked again (0xFF).
std::uint8_t readByte(State &s, std::uint16_t address);

// The views of the menu. Those that wait for a key or a reply return false
// when the input has ended, which the menu takes as quit.
bool dumpEeprom(State &s, bool hex);
bool showCalibration(State &s);
bool bootMode(State &s);
void showReferences(State &s);

// The views' text without the key press or reply they wait for, for the
// command line.
void printDump(State &s, bool hex);
void printCalibration(State &s);
void printReferences(State &s);
// The first mode whose four values equal the boot values, or nullopt;
// afterEachRead is called after every byte read (the menu's spinner).
std::optional<int> findBootMode(State &s, const std::function<void()> &afterEachRead);
// Copies mode's four values to the boot values, one read and one write a
// byte; false when the board refused a write or a read failed (s.fault).
bool setBootMode(State &s, int mode);

// A stored reference voltage: sign bit, 6 bits of whole volts, then a 17-bit
// count of 1/100000 volt.
double decodeReference(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);

// The whole program: without arguments the menu (library, board choice,
// base address, board, menu); with them, the command line. Returns the exit
// status.
int run(State &s, const std::vector<std::string> &args = {});

// The menu, from opening the library to closing it.
int runMenu(State &s);

}  // namespace calview
