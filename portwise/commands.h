// SPDX-License-Identifier: GPL-2.0-or-later
// portwise's entry point: start-up, the command line, the menu and manual
// entry, each a sequence of the board and file operations.
#pragma once

#include <string>
#include <vector>

#include "board.h"

namespace portwise {

// Exit statuses of the command line; the menu always ends with kExitSuccess.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;  // an action failed; the others still ran
inline constexpr int kExitUsage = 2;   // the command line could not be used

// Banner, then opens the driver library and the generic port access.
void startUp(State &state);
void printUsage(State &state);
// "--help": what the program does, the usage, the other options, the exit statuses.
void printHelp(State &state);
// Runs one command line (arguments after the program name). Returns the exit status.
int runCommandLine(State &state, const std::vector<std::string> &args);
// The interactive menu, until 'q' or the end of the input.
void runMenu(State &state);
// Menu choice '2': the configuration typed in by hand.
void manualEntry(State &state);

// The whole program: start-up, then the command line or, without
// arguments, the menu. Returns the exit status.
int runPortwise(State &state, const std::vector<std::string> &args);

}  // namespace portwise
