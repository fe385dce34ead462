// SPDX-License-Identifier: GPL-2.0-or-later
// How Haldenview tells of an error, the one way for all of it: one line on
// standard error, "Haldenview: " and the text, for a log or the terminal it
// was started from, which may be all anyone reads of a panel started from the
// desktop menu or left unattended. Where the panel is up, the user also sees
// the same text on it, in one place chosen by what failed: the status line
// for a failed call of the loop's (Panel::showFailure), the window title for
// a recording that could not start or stopped on its own, and a message box
// for a library or board that would not open at start-up
// (showOpeningFailure). The driver library's own messages are its own
// ("zebud: ..."), not repeated here.
#pragma once

#include <cstdio>
#include <string_view>

namespace halden {

// One line, written whole in one call.
inline void tellError(std::string_view text) {
  std::fprintf(stderr, "Haldenview: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace halden
