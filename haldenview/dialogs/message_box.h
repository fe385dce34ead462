// SPDX-License-Identifier: GPL-2.0-or-later
// The monitor's message boxes: a caption, a text and one OK button.
#pragma once

#include <string>

namespace halden {

// Shows the box and returns when the user has answered it.
void showMessage(const std::string &caption, const std::string &text);

// A library or board that would not open at start-up: "zebInit error",
// "zebInit returned with error code 6".
// The library's reason, where it gave one, follows on a line of its own.
void showOpeningFailure(const char *call, int status, const std::string &reason = {});

}  // namespace halden
