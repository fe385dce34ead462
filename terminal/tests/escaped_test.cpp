// SPDX-License-Identifier: LGPL-2.1-or-later
// Bytes a terminal would act on are shown as \xNN; letters in UTF-8 are not.
#include "escaped.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"

namespace {

using testsupport::PrintTo;

// One case of the table: what labels it, text is handed to escaped and shown is the exact string
// escaped must return.
struct EscapeCase {
  const char *what;
  // A std::string rather than a const char *, so a case may hold a NUL byte when built with an
  // explicit length, as the tab and NUL case does.
  std::string text;
  std::string shown;
};

// The fixture takes each EscapeCase as its parameter; it adds no state of its own.
class Escaped : public testing::TestWithParam<EscapeCase> {};

// Compares the whole output, so an extra or a missing byte anywhere fails the case.
TEST_P(Escaped, TerminalControlBytesAreShownAsHexAndLettersAsThemselves) {
  EXPECT_EQ(terminal::escaped(GetParam().text), GetParam().shown);
}

// The hex cases sit on the borders of printableCharacter: 0xc2 0xa0 is kept while 0xc2 0x9b is
// not, and lead bytes 0xc0 and 0xf5 fall outside the accepted ranges. Literals are split after a
// hex escape because \x takes every hex digit that follows, so "\xa0b" would be one byte and not
// two.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Escaped,
    testing::Values(
        EscapeCase{"plain text", "--record=run 1.csv", "--record=run 1.csv"},
        EscapeCase{"empty", "", ""}, EscapeCase{"escape sequence", "-\x1b[2J", "-\\x1b[2J"},
        EscapeCase{"newline and return", "a\nb\r", "a\\x0ab\\x0d"},
        EscapeCase{"tab and NUL", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
        EscapeCase{"delete", "a\x7f", "a\\x7f"},
        EscapeCase{"backslash is text", "C:\\x41", "C:\\x41"},
        EscapeCase{"UTF-8 letters kept", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\xa7",
                   "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\xa7"},
        EscapeCase{"no-break space kept",
                   "a\xc2\xa0"
                   "b",
                   "a\xc2\xa0"
                   "b"},
        EscapeCase{"C1 control sequence introducer",
                   "\xc2\x9b"
                   "2J",
                   "\\xc2\\x9b2J"},
        EscapeCase{"Latin-1 byte that is not UTF-8", "caf\xe9", "caf\\xe9"},
        EscapeCase{"byte that never starts UTF-8", "\xff", "\\xff"},
        EscapeCase{"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"lead byte past U+10FFFF", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        EscapeCase{"lone continuation byte",
                   "\x80"
                   "a",
                   "\\x80a"},
        EscapeCase{"sequence cut short at the end", "\xe2\x82", "\\xe2\\x82"},
        EscapeCase{"sequence cut short by a letter", "\xe2\x82x", "\\xe2\\x82x"}),
    testsupport::ByWhat());

// A message names what the user gave escaped, in single quotes.
TEST(Quoted, NamesTheTextEscapedInSingleQuotes) {
  // quoted only adds the quotes around escaped's output, so an empty text gives two quotes.
  EXPECT_EQ(terminal::quoted("--b\x1b[2J"), "'--b\\x1b[2J'");
  EXPECT_EQ(terminal::quoted(""), "''");
}

}  // namespace
