// SPDX-License-Identifier: GPL-2.0-or-later
// calview from the command line: the board and base address as options, then
// actions run in the order given, each one line on standard output. Nothing
// is asked and no spinner is drawn; every read's status is examined.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "calview.h"

namespace calview {

// The views --show prints, as the menu's keys 1, 2, 3, 4 and 5 show them.
enum class View { kHex, kDecimal, kTable, kBootMode, kReferences };

struct Action {
  enum class Kind { kSave, kLoad, kVerify, kBootMode, kShow };
  Kind kind;
  std::string argument;  // the file, the mode or the view as given
  int mode = 0;          // kBootMode
  View view = View::kHex;
};

struct CommandLine {
  bool help = false;
  bool version = false;
  const BoardModel *model = nullptr;
  std::optional<std::uint16_t> base;
  std::vector<Action> actions;
};

// Exit statuses of the command line.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // an action failed or the EEPROM differs
inline constexpr int kExitUsage = 2;   // the command line could not be used

// The arguments after the program's name. One that cannot be used gives
// nullopt and the reason in why (text from the arguments escaped).
std::optional<CommandLine> parseCommandLine(const std::vector<std::string> &args, std::string &why);

void printHelp(std::FILE *out);

// Opens the library and the board, runs the actions in order and closes
// both. The first action that fails ends the run: each action after it
// prints "ACTION: not run". Returns kExitDone or kExitFailed.
int runCommandLine(State &s, const CommandLine &line);

}  // namespace calview
