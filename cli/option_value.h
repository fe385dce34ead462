// SPDX-License-Identifier: GPL-2.0-or-later
// An option's value as the programs take it: "--record FILE" or
// "--record=FILE".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace cli {

// Whether words[at] is `option` with its value: the value (empty when no word
// follows), and `at` then names the last word the option used. nullopt when
// words[at] is another word ("--recorder" is not "--record").
template <typename Words>
std::optional<std::string_view> optionValue(const Words &words, std::size_t &at,
                                            std::string_view option) {
  const std::string_view word(words[at]);
  if (word == option) {
    if (at + 1 == words.size()) return std::string_view();
    return std::string_view(words[++at]);
  }
  if (word.size() > option.size() && word.starts_with(option) && word[option.size()] == '=') {
    return word.substr(option.size() + 1);
  }
  return std::nullopt;
}

}  // namespace cli
