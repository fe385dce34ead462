// SPDX-License-Identifier: GPL-2.0-or-later
// Text the programs did not write themselves (an argument, a file name, a
// setting from the environment) as it may be shown on a terminal.
#pragma once

#include <string>
#include <string_view>

#include "escaped.h"

namespace cli {

// The one rule shared with the driver library (terminal/escaped.h).
using terminal::escaped;

// escaped(text) in single quotes, as a message names what the user gave:
// "unknown option '--frobnicate'".
std::string quoted(std::string_view text);

}  // namespace cli
