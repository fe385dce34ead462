// SPDX-License-Identifier: GPL-2.0-or-later
#include "option_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_names.h"

namespace {

// lastWord is the index `at` must hold afterwards: 1 when the value is the next word, 0 otherwise.
struct ValueCase {
  const char *what;
  std::vector<std::string> words;  // the option's word first
  std::optional<std::string> value;
  std::size_t lastWord;  // where `at` ends
};

class OptionValue : public testing::TestWithParam<ValueCase> {};

TEST_P(OptionValue, IsTakenFromTheNextWordOrAfterTheEqualsSign) {
  const ValueCase &c = GetParam();
  // at starts on the option's word; optionValue moves it only when it takes the following word as
  // the value.
  std::size_t at = 0;
  const std::optional<std::string_view> value = cli::optionValue(c.words, at, "--save");
  EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value);
  EXPECT_EQ(at, c.lastWord);
}

// "--save=a.cal" keeps at 0 although "b" follows. "--save" alone gives an empty value, since at +
// 1 equals the size. "--saved" has no '=' where "--save" ends, so it is not this option.
INSTANTIATE_TEST_SUITE_P(
    Words, OptionValue,
    testing::Values(ValueCase{"the next word", {"--save", "a.cal", "--verify"}, "a.cal", 1},
                    ValueCase{"after the equals sign", {"--save=a.cal", "b"}, "a.cal", 0},
                    ValueCase{"an option as its value", {"--save", "--verify"}, "--verify", 1},
                    ValueCase{"nothing after it", {"--save"}, "", 0},
                    ValueCase{"empty after the equals sign", {"--save="}, "", 0},
                    ValueCase{"a longer option", {"--saved", "a"}, std::nullopt, 0},
                    ValueCase{"another option", {"--load", "a"}, std::nullopt, 0}),
    testsupport::ByWhat());

}  // namespace
