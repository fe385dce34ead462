// SPDX-License-Identifier: GPL-2.0-or-later
// Text the programs did not write themselves (an argument, a file name, a
// setting from the environment) as it may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// text with every byte a terminal would act on written as \xNN: control
// bytes (escape sequences, a carriage return, a newline that would forge a
// second line), DEL, C1 controls and bytes that are not UTF-8. Letters of
// any language in UTF-8 are shown as they are. The driver library shows its
// settings by the same rule, so a name looks alike in every message.
std::string escaped(std::string_view text);

// escaped(text) in single quotes, as a message names what the user gave:
// "unknown option '--frobnicate'".
std::string quoted(std::string_view text);

}  // namespace cli
