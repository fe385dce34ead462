// SPDX-License-Identifier: LGPL-2.1-or-later
// Text the programs and the library did not write themselves (an argument, a
// file name, a setting from the environment, a device's reply) as it may be
// shown on a terminal. One rule for the three programs and the library, so
// that a name looks alike in every message.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// text with every byte a terminal would act on written as \xNN: control
// bytes (escape sequences, a carriage return, a newline that would forge a
// second line), DEL, C1 controls and bytes that are not UTF-8. Letters of
// any language in UTF-8 are shown as they are. The text may come from
// another user's environment or files.
std::string escaped(std::string_view text);

// escaped(text) in single quotes, as a message names what the user gave:
// "unknown option '--frobnicate'".
std::string quoted(std::string_view text);

}  // namespace terminal
