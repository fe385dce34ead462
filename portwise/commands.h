// SPDX-License-Identifier: GPL-2.0-or-later
// portwise's entry point: start-up, the command line, the menu and manual
// entry, each a sequence of the board and file operations.
#pragma once

#include <string>
#include <vector>

#include "board.h"

namespace portwise {

// Banner, then opens the driver library and the generic port access.
void StartUp(State &state);
void PrintUsage(State &state);
// Runs one command line (arguments after the program name). Returns the exit status.
int RunCommandLine(State &state, const std::vector<std::string> &args);
// The interactive menu, until 'q' or the end of the input.
void RunMenu(State &state);
// Menu choice '2': the configuration typed in by hand.
void ManualEntry(State &state);

// The whole program: start-up, then the command line or, without
// arguments, the menu. Returns the exit status.
int RunPortwise(State &state, const std::vector<std::string> &args);

}  // namespace portwise
