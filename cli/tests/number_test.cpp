// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line numbers are taken whole and within their range, or not at all.
#include "number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/case_names.h"

namespace {

using testsupport::PrintTo;

// max is inclusive, and an empty value means parseNumber must refuse the text.
struct NumberCase {
  const char *what;
  std::string text;
  int base;
  std::uint32_t max;
  std::optional<std::uint32_t> value;
};

class ParseNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, TakesTheWholeTextWithinItsRange) {
  const NumberCase &c = GetParam();
  // Optionals are compared whole, so a refusal must be nullopt and an accepted text must give
  // exactly the value.
  EXPECT_EQ(cli::parseNumber(c.text, c.base, c.max), c.value);
}

// With max 0xFFFF, "10000" is 0x10000, one past it. "1234567890abcdef" is beyond uint32_t, so
// from_chars reports out of range before max is checked. "0x" alone leaves an empty text once the
// prefix is removed, and "0x0x5" leaves "0x5", whose 'x' stops from_chars. In base 10 no prefix is
// removed, so "0x5" stops at 'x' as well. "+5" fails because from_chars takes no plus sign. "007"
// is 7, since leading zeros are digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumber,
    testing::Values(NumberCase{"hexadecimal", "340", 16, 0xFFFF, 0x340},
                    NumberCase{"with 0x", "0x340", 16, 0xFFFF, 0x340},
                    NumberCase{"with 0X and capitals", "0XFfFf", 16, 0xFFFF, 0xFFFF},
                    NumberCase{"hexadecimal zero", "0", 16, 0xFFFF, 0},
                    NumberCase{"one past the range", "10000", 16, 0xFFFF, std::nullopt},
                    NumberCase{"far past any range", "1234567890abcdef", 16, 0xFFFF, std::nullopt},
                    NumberCase{"0x alone", "0x", 16, 0xFFFF, std::nullopt},
                    NumberCase{"0x twice", "0x0x5", 16, 0xFFFF, std::nullopt},
                    NumberCase{"empty", "", 16, 0xFFFF, std::nullopt},
                    NumberCase{"not a digit", "zz", 16, 0xFFFF, std::nullopt},
                    NumberCase{"text after the digits", "340h", 16, 0xFFFF, std::nullopt},
                    NumberCase{"white space before", " 340", 16, 0xFFFF, std::nullopt},
                    NumberCase{"white space after", "340 ", 16, 0xFFFF, std::nullopt},
                    NumberCase{"decimal", "15", 10, 15, 15},
                    NumberCase{"decimal with leading zeros", "007", 10, 15, 7},
                    NumberCase{"decimal past the range", "16", 10, 15, std::nullopt},
                    NumberCase{"hexadecimal digits in a decimal", "1a", 10, 15, std::nullopt},
                    NumberCase{"0x in a decimal", "0x5", 10, 15, std::nullopt},
                    NumberCase{"minus sign", "-1", 10, 15, std::nullopt},
                    NumberCase{"plus sign", "+5", 10, 15, std::nullopt},
                    NumberCase{"decimal point", "5.0", 10, 15, std::nullopt}),
    testsupport::ByWhat());

}  // namespace
