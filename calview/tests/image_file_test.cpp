// SPDX-License-Identifier: GPL-2.0-or-later
// The EEPROM image file: what --save writes reads back as the same bytes, and
// every file --load must not use is refused with its line and reason.
#include "image_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"
#include "support/files.h"

namespace {

using testsupport::PrintTo;

// Byte a holds 3a+1 cut to eight bits: address 0 holds 0x01, 5 holds 0x10 and 127 holds 382-256 =
// 0x7E. Since 3 is odd, all 128 values differ, so a byte landing at the wrong address changes the
// result.
calview::Eeprom Counting() {
  calview::Eeprom bytes{};
  for (int a = 0; a < calview::kEepromSize; ++a) bytes[a] = static_cast<std::uint8_t>(3 * a + 1);
  return bytes;
}

// Runs the parser over text held in memory. The Refused cases expect the reason for a refusal to
// arrive in why.
std::optional<calview::ImageFile> Parse(const std::string &text, std::string &why) {
  console::Input in(text);
  return calview::parseImageFile(in, why);
}

// The header and the eight lines of a Varnel image of Counting(), with
// `line` (0 the header, 1..8 the bytes) replaced by `replacement`.
std::string ImageWith(int line, const std::string &replacement) {
  // The base address 0x340 and saved time 0 are not among what the Accepted cases compare.
  const std::string saved = calview::formatImageFile(ZEB_BOARD_VARNEL, 0x340, Counting(), 0);
  std::string text;
  int number = 0;
  for (std::size_t start = 0; start < saved.size();) {
    const std::size_t end = saved.find('\n', start);
    const std::string current = saved.substr(start, end - start);
    start = end + 1;
    if (current.starts_with('#')) continue;
    text += (number++ == line ? replacement : current) + "\n";
  }
  return text;
}

// Each model is saved at a fixed nonzero time and parsed back. Only the board type and the bytes
// are returned.
TEST(ImageFile, SavedTextReadsBackAsTheSameBytesAndModel) {
  for (const calview::BoardModel &model : calview::kModels) {
    const std::string text = calview::formatImageFile(model.type, 0x360, Counting(), 1797172429);
    std::string why;
    const std::optional<calview::ImageFile> image = Parse(text, why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ(image->boardType, model.type);
    EXPECT_EQ(image->bytes, Counting());
  }
}

// Rows are labelled with their hex address and hold 16 bytes, so 128 bytes take eight rows. Row 00
// runs from 01 up to 0x2E (3·15+1). Row 70 starts at 3·112+1 = 337, cut to 0x51. The base address
// appears in the text but is not part of the parse result.
TEST(ImageFile, SavedTextNamesModelSizeAndTimeThenAddressedLines) {
  const std::string text =
      calview::formatImageFile(ZEB_BOARD_KESTRIN, 0x360, Counting(), 1797172429);
  EXPECT_TRUE(
      text.starts_with("calview-eeprom model=Kestrin size=128 saved=2026-12-13T14:33:49Z\n"))
      << text;
  EXPECT_NE(text.find("\n00: 01 04 07 0A 0D 10 13 16 19 1C 1F 22 25 28 2B 2E\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n70: 51 54 57 5A 5D 60 63 66 69 6C 6F 72 75 78 7B 7E\n")) << text;
  EXPECT_NE(text.find("board at 0x360"), std::string::npos) << text;
}

// What a person may do to a saved file and still load it.
struct AcceptedCase {
  // Names the case in the generated test name through ByWhat.
  const char *what;
  // The whole file as --load would read it.
  std::string text;
};

class Accepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(Accepted, ReadsTheSameBytes) {
  std::string why;
  const std::optional<calview::ImageFile> image = Parse(GetParam().text, why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(image->bytes, Counting());
  EXPECT_EQ(image->boardType, ZEB_BOARD_VARNEL);
}

// Row 0x70 is blanked where it stood and appended after the rest. Its bytes arrive out of address
// order and must still land by their address.
std::string Reordered() {
  std::string text = ImageWith(8, "");
  return text + "70: 51 54 57 5A 5D 60 63 66 69 6C 6F 72 75 78 7B 7E\n";
}

// Each variant changes one thing: a comment and a blank line before the header, plus a trailing
// comment and CR on row 0x20 (3·32+1 = 0x61); row 0 with a 0x prefix and one-digit lower-case
// bytes; header words reordered, the model in capitals and a saved= that is no time; row 0x10
// split into halves at 0x10 and 0x18 (3·24+1 = 0x49); row 0x70 moved last.
INSTANTIATE_TEST_SUITE_P(
    Texts, Accepted,
    testing::Values(AcceptedCase{"as saved", ImageWith(-1, "")},
                    AcceptedCase{"comments, blank lines and CR LF line ends",
                                 "# before the header\n\n" +
                                     ImageWith(3,
                                               "20: 61 64 67 6A 6D 70 73 76 79 7C 7F 82 "
                                               "85 88 8B 8E # a note\r")},
                    AcceptedCase{"lower case, 0x and one-digit bytes",
                                 ImageWith(1, "0x00: 1 4 7 a d 10 13 16 19 1c 1f 22 25 28 2b 2e")},
                    AcceptedCase{
                        "header words in another order, model in capitals",
                        ImageWith(0, "calview-eeprom saved=yesterday size=128 model=VARNEL")},
                    AcceptedCase{"a line split in two", ImageWith(2,
                                                                  "10: 31 34 37 3A 3D 40 43 46\n"
                                                                  "18: 49 4C 4F 52 55 58 5B 5E")},
                    AcceptedCase{"lines in another order", Reordered()}),
    testsupport::ByWhat());

// Files that must be refused before anything is written.
struct RefusedCase {
  const char *what;
  std::string text;
  // The exact reason expected, with its "line N: " prefix where one line is to blame.
  std::string why;
};

class Refused : public testing::TestWithParam<RefusedCase> {};

// Parsing must fail, and the reason must match word for word.
TEST_P(Refused, WithTheLineAndTheReason) {
  std::string why;
  EXPECT_FALSE(Parse(GetParam().text, why));
  EXPECT_EQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    testing::Values(
        RefusedCase{"empty", "",
                    "no calview-eeprom header line: not an EEPROM image saved by calview"},
        RefusedCase{"comments only", "# nothing\n\n",
                    "no calview-eeprom header line: not an EEPROM image saved by calview"},
        RefusedCase{"another program's file", "BASEADDRESS=300\r\n[PORT 1]\r\n",
                    "line 1: no calview-eeprom header line: not an EEPROM image saved by calview"},
        RefusedCase{"bytes before the header", "00: 01 02\n" + ImageWith(-1, ""),
                    "line 1: no calview-eeprom header line: not an EEPROM image saved by calview"},
        RefusedCase{"another size", ImageWith(0, "calview-eeprom model=Varnel size=256 saved=x"),
                    "line 1: an EEPROM of 256 bytes; the analog boards' holds 128"},
        RefusedCase{"size no number", ImageWith(0, "calview-eeprom model=Varnel size=big saved=x"),
                    "line 1: size 'big' is no number of bytes"},
        RefusedCase{"unknown model", ImageWith(0, "calview-eeprom model=Halden size=128 saved=x"),
                    "line 1: unknown board model 'Halden' (Varnel, Kestrin or Mobrey)"},
        RefusedCase{"no model", ImageWith(0, "calview-eeprom size=128 saved=x"),
                    "line 1: the header has no model="},
        RefusedCase{"no time", ImageWith(0, "calview-eeprom model=Varnel size=128 saved="),
                    "line 1: the header has no saved="},
        RefusedCase{"a word twice",
                    ImageWith(0, "calview-eeprom model=Varnel model=Varnel size=128"),
                    "line 1: 'model' given twice in the header"},
        RefusedCase{"an unknown word",
                    ImageWith(0, "calview-eeprom model=Varnel size=128 saved=x v=2"),
                    "line 1: unknown word 'v=2' in the header"},
        RefusedCase{"a second header", ImageWith(4, "calview-eeprom model=Varnel size=128 saved=x"),
                    "line 5: a second header line"},
        RefusedCase{"no address", ImageWith(2, "31 34 37"),
                    "line 3: no address before the bytes (a line starts like \"00:\")"},
        RefusedCase{"an address that is no number", ImageWith(2, "1g: 31"),
                    "line 3: '1g' is no hexadecimal address"},
        RefusedCase{"no bytes after the address", ImageWith(2, "10:"),
                    "line 3: no bytes after the address"},
        RefusedCase{"a byte that is no number", ImageWith(2, "10: 31 34 zz"),
                    "line 3: 'zz' is no byte (two hexadecimal digits)"},
        RefusedCase{"three digits", ImageWith(2, "10: 31 034"),
                    "line 3: '034' is no byte (two hexadecimal digits)"},
        RefusedCase{"bytes past the end",
                    ImageWith(8, "70: 51 54 57 5A 5D 60 63 66 69 6C 6F 72 75 78 7B 7E 00"),
                    "line 9: byte 0x80 is past the EEPROM's 128 bytes"},
        RefusedCase{"an address past the end", ImageWith(8, "80: 00"),
                    "line 9: byte 0x80 is past the EEPROM's 128 bytes"},
        RefusedCase{"a byte given twice", ImageWith(5, "3f: 00"),
                    "line 6: byte 0x3f is given again (first on line 5)"},
        RefusedCase{"a missing byte",
                    ImageWith(8, "70: 51 54 57 5A 5D 60 63 66 69 6C 6F 72 75 78 7B"),
                    "byte 0x7f is missing"},
        RefusedCase{"a missing line", ImageWith(5, ""), "byte 0x40 is missing (and 15 more)"},
        RefusedCase{"control bytes are shown escaped", ImageWith(2, "10: \x1b[2J"),
                    "line 3: '\\x1b[2J' is no byte (two hexadecimal digits)"},
        RefusedCase{"a line too long", ImageWith(2, "10: 31" + std::string(2000, ' ')),
                    "line 3: longer than 1024 bytes"}),
    testsupport::ByWhat());

}  // namespace
