// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one voice on standard error: every message a program's user
// sees from the driver is one "zebud: ..." line written by report().
#pragma once

#include <string>
#include <string_view>

namespace zebud {

// Writes "zebud: <message>\n" with one write(2), so that lines of several
// processes sharing a terminal or a log never mix within a line. The message
// is printed as escaped() gives it.
void report(std::string_view message);

// text with every byte a terminal would act on written as \xNN: control bytes
// (escape sequences, a carriage return, a newline that would forge a second
// line), C1 controls and bytes that are not UTF-8. Settings and file names
// come from the user's environment, and may come from someone else's.
std::string escaped(std::string_view text);

}  // namespace zebud
