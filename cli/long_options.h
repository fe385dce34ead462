// SPDX-License-Identifier: GPL-2.0-or-later
// A program's long options, read with getopt_long the way every program here
// takes them: each option spelt out whole ("--record FILE" or
// "--record=FILE"), no word that is not an option, no "--".
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

struct LongOption {
  const char *name;  // without the leading "--"
  bool takesValue;
};

// Calls take(index, value) for each option of args (the words after the
// program's name) in their order, index being the option's place in
// options; a value that is missing, as in a last "--record", comes as an
// empty one, so that take says what it needs. take returns false with the
// reason in why for a value it cannot use. False, with the reason in why,
// for an unknown or shortened option, a value given to an option that takes
// none, "--" and any other word: getopt_long would take "--rec" for
// "--record", which a script must not come to rely on.
bool readLongOptions(std::span<char *const> args, std::span<const LongOption> options,
                     const std::function<bool(std::size_t, std::string_view)> &take,
                     std::string &why);

}  // namespace cli
