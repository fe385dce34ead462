// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one voice on standard error: every message a program's user
// sees from the driver is one "zebud: ..." line written by report().
#pragma once

#include <string_view>

namespace zebud {

// Writes "zebud: <message>\n" with one write(2), so that lines of several
// processes sharing a terminal or a log never mix within a line.
void report(std::string_view message);

}  // namespace zebud
