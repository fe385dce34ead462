// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers given on the command line, checked whole and against their range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

// text as a number from 0 to max: decimal digits (base 10), or hexadecimal
// digits with or without "0x" (base 16). Nothing else is taken: no sign, no
// white space, no text after the digits, no digits beyond max.
std::optional<std::uint32_t> parseNumber(std::string_view text, int base, std::uint32_t max);

}  // namespace cli
