// SPDX-License-Identifier: GPL-2.0-or-later
// The programs' one voice on standard error, as report() is the library's:
// what portwise, calview and haldenrec tell their user there is one
// "PROGRAM: message" line written by say().
//
// Functions that can fail return std::optional<T>, or bool where they have
// nothing to give, and put the reason in their parameter `std::string &why`:
// a text without the program's name that reads on after
// "PROGRAM: " or after the caller's context ("not saved: ..."). They throw
// nothing and print nothing; the caller decides where the reason goes (say(),
// a menu's screen, an action's result line) and which exit status it means.
#pragma once

#include <string_view>

namespace cli {

// Writes "PROGRAM: message\n" with one write(2), so that lines of several
// processes sharing a terminal or a log never mix within a line.
void say(std::string_view program, std::string_view message);

// A command line that cannot be used: the reason, then where help is
// ("Try 'PROGRAM --help' for more information.").
void sayUnusable(std::string_view program, std::string_view reason);

}  // namespace cli
