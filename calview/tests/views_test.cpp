// SPDX-License-Identifier: GPL-2.0-or-later
// The EEPROM views on a simulated analog board: each test writes its own
// board file, opens the board through the library and compares the text
// exactly.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "calview.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/sim_test.h"

namespace {

using Image = std::array<std::uint8_t, calview::kEepromSize>;
using testsupport::analogBoard;
using testsupport::boardsFile;
using testsupport::ByWhat;
using testsupport::Json;
using testsupport::linesOf;
using testsupport::MemoryOutput;
using testsupport::PrintTo;

// Sets all 128 EEPROM bytes to value.
Image Filled(std::uint8_t value) {
  Image image;
  image.fill(value);
  return image;
}

// Mode rows start at byte 64 with one byte per trim DAC, so mode m fills 64+4m to 67+4m; mode 1 is
// bytes 68..71. The boot values sit at bytes 0..3.
void SetRow(Image &image, int mode, std::array<std::uint8_t, 4> values) {
  for (int k = 0; k < 4; ++k) image[64 + 4 * mode + k] = values[k];
}

// "\b|\b/..." as the spinner turns once per EEPROM read.
std::string Spin(int reads) {
  static const char turns[] = "|/-\\";
  std::string text;
  for (int i = 0; i < reads; ++i) text += {'\b', turns[i % 4]};
  return text;
}

// Each test gets its own simulated board through SimTest; board_ is the handle the views read
// from.
class ViewsTest : public testsupport::SimTest {
 protected:
  // Writes the board file with one analog board holding `image` and opens it.
  void Open(const Image &image) {
    // One Varnel board at 0x300 holds image in the board file. The library is opened on that file,
    // and the board is then initialised from the block at the same address, with a zero low status
    // byte required.
    open(boardsFile(Json::array({analogBoard(ZEB_BOARD_VARNEL, 0x300, {{"eeprom", image}})})),
         ZEB_VERSION_CALVIEW);
    const BoardConfigBlock block = testsupport::blockAt(0x300);
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &board_) & 0xFF, 0);
  }

  // The EEPROM as the board file on disk holds it.
  std::vector<int> EepromOnDisk() const { return sim_.board()["eeprom"].get<std::vector<int>>(); }

  // Zero until Open succeeds.
  BoardHandle board_ = 0;
};

// From input "xy" one key continues the view and 'y' stays unread for the menu.
TEST_F(ViewsTest, HexDumpOfErasedEeprom) {
  Open(Filled(0xFF));
  console::Input in("xy");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::dumpEeprom(s, true));

  const std::vector<std::string> lines = linesOf(out.text());
  ASSERT_EQ(lines.size(), 2u + 16u + 2u);
  EXPECT_EQ(lines[0], "EEPROM Contents:");
  EXPECT_EQ(lines[1], "");
  // The title and blank line take 18 characters. A row takes 37 with its line end: the label "000:
  // " (6), then two groups of four "FF " (12), each group followed by 3 spaces.
  EXPECT_EQ(out.text().substr(18, 37), "000:  FF FF FF FF    FF FF FF FF    \n");
  // Rows are labelled by their decimal start address, so the sixteenth is 120 = 15·8.
  EXPECT_EQ(lines[17], "120:  FF FF FF FF    FF FF FF FF    ");
  EXPECT_TRUE(out.text().ends_with("    \n\nPress ENTER to continue\n"));
  // One key press continues; the next byte is left for the menu.
  EXPECT_EQ(in.get(), 'y');
}

struct DumpLineCase {
  const char *what;
  // True selects %02X bytes; false selects three-digit decimal.
  bool hex;
  // Row index 0..15, counted after the two title lines.
  int line;
  const char *text;
};

class DumpLine : public ViewsTest, public ::testing::WithParamInterface<DumpLineCase> {};

// Byte a holds 2a+1, except byte 9, which holds 5 instead of 0x13. Row 008 thus shows 11 05,
// proving that each byte comes from its own address. The last row starts at 2·120+1 = 241 (0xF1).
TEST_P(DumpLine, DumpsShowEveryByteInOrder) {
  const DumpLineCase &c = GetParam();
  Image image;
  for (int a = 0; a < calview::kEepromSize; ++a) image[a] = static_cast<std::uint8_t>(a * 2 + 1);
  image[9] = 5;
  Open(image);
  console::Input in("\n");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::dumpEeprom(s, c.hex));
  const std::vector<std::string> lines = linesOf(out.text());
  // Two title lines, sixteen rows, a blank line and the prompt.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[2 + c.line], c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DumpLine,
    ::testing::Values(
        DumpLineCase{"hex first", true, 0, "000:  01 03 05 07    09 0B 0D 0F    "},
        DumpLineCase{"hex second", true, 1, "008:  11 05 15 17    19 1B 1D 1F    "},
        DumpLineCase{"hex last", true, 15, "120:  F1 F3 F5 F7    F9 FB FD FF    "},
        DumpLineCase{"decimal first", false, 0, "000:  001 003 005 007    009 011 013 015    "},
        DumpLineCase{"decimal second", false, 1, "008:  017 005 021 023    025 027 029 031    "},
        DumpLineCase{"decimal last", false, 15, "120:  241 243 245 247    249 251 253 255    "}),
    ByWhat());

struct KeyViewCase {
  const char *what;
  // A view that prints and then waits for a key; it returns false once the input has ended.
  bool (*view)(calview::State &);
};

class KeyView : public ViewsTest, public ::testing::WithParamInterface<KeyViewCase> {};

// With no input the whole view still prints before the wait reports the end.
TEST_P(KeyView, EndsWithTheInput) {
  Open(Filled(0));
  console::Input in("");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_FALSE(GetParam().view(s));
  EXPECT_TRUE(out.text().ends_with("\nPress ENTER to continue\n"));
}

// Lambdas without captures convert to the plain function pointer the case holds, each fixing the
// hex flag.
INSTANTIATE_TEST_SUITE_P(
    Views, KeyView,
    ::testing::Values(KeyViewCase{"hex dump",
                                  [](calview::State &s) { return calview::dumpEeprom(s, true); }},
                      KeyViewCase{"decimal dump",
                                  [](calview::State &s) { return calview::dumpEeprom(s, false); }},
                      KeyViewCase{"calibration", calview::showCalibration}),
    ByWhat());

// The boot bytes are 12 AB 00 FF, and mode m holds m, 0x10+m, 0x80+m and 0xF0+m. The 23 lines are
// title, blank, header, separator, the boot row, 16 mode rows, blank and prompt. Mode labels are
// two-digit decimal while values are hex with three-digit decimal, so row 15 shows 0F (015). The
// single space key is consumed, leaving the input at its end.
TEST_F(ViewsTest, CalibrationTable) {
  Image image = Filled(0);
  image[0] = 0x12;
  image[1] = 0xAB;
  image[2] = 0x00;
  image[3] = 0xFF;
  for (int m = 0; m < 16; ++m) {
    SetRow(
        image, m,
        {std::uint8_t(m), std::uint8_t(0x10 + m), std::uint8_t(0x80 + m), std::uint8_t(0xF0 + m)});
  }
  Open(image);
  console::Input in(" ");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::showCalibration(s));

  const std::vector<std::string> lines = linesOf(out.text());
  ASSERT_EQ(lines.size(), 2u + 2u + 1u + 16u + 2u);
  EXPECT_EQ(out.text().substr(0, 27), "A/D Calibration Settings:\n\n");
  EXPECT_EQ(lines[2], "  Mode | TrimDAC 0 | TrimDAC 1 | TrimDAC 2 | TrimDAC 3");
  EXPECT_EQ(lines[3], "-------+-----------+-----------+-----------+------------");
  EXPECT_EQ(lines[4], "  Boot |  12 (018) |  AB (171) |  00 (000) |  FF (255)");
  EXPECT_EQ(lines[5], "   00  |  00 (000) |  10 (016) |  80 (128) |  F0 (240)");
  EXPECT_EQ(lines[14], "   09  |  09 (009) |  19 (025) |  89 (137) |  F9 (249)");
  EXPECT_EQ(lines[20], "   15  |  0F (015) |  1F (031) |  8F (143) |  FF (255)");
  EXPECT_TRUE(out.text().ends_with("(255)\n\nPress ENTER to continue\n"));
  EXPECT_TRUE(in.atEnd());
}

// Boot values against the mode table: the first matching mode is reported,
// the spinner turns once per byte read up to that match.
struct BootMatchCase {
  const char *what;
  // Modes whose row is set to the boot values; the lowest of them must be reported.
  std::vector<int> modesEqualToBoot;
  // The text printed after the last backspace, over the final spinner character.
  std::string shown;
  // Spinner turns: four boot reads plus four per row up to and including the match, or all 64 when
  // nothing matches. For modes 3 and 7 the search stops after rows 0 to 3, giving 4+16.
  int reads;
};

class BootModeMatch : public ViewsTest, public ::testing::WithParamInterface<BootMatchCase> {};

// Each row's second byte is its mode number, at most 15, while the boot's second byte is 0x77. No
// row matches unless it is set to the boot values. Input "2\n" then picks mode 2, and the whole
// text is compared, spinner included.
TEST_P(BootModeMatch, FirstMatchingModeIsShown) {
  const BootMatchCase &c = GetParam();
  Image image = Filled(0);
  for (int m = 0; m < 16; ++m) SetRow(image, m, {0x40, std::uint8_t(m), 0x41, 0x42});
  const std::array<std::uint8_t, 4> boot{0x40, 0x77, 0x41, 0x42};
  for (int k = 0; k < 4; ++k) image[k] = boot[k];
  // Differs from the boot values only in its last byte: all four are compared.
  SetRow(image, 1, {0x40, 0x77, 0x41, 0x43});
  for (int m : c.modesEqualToBoot) SetRow(image, m, boot);
  Open(image);

  console::Input in("2\n");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::bootMode(s));
  EXPECT_EQ(out.text(), "Current boot mode:  " + Spin(c.reads) + "\b" + c.shown +
                            "\n\nEnter new boot mode: \nDone\n\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, BootModeMatch,
                         ::testing::Values(BootMatchCase{"mode 0", {0}, "0", 4 + 4},
                                           BootMatchCase{"modes 3 and 7", {3, 7}, "3", 4 + 4 * 4},
                                           BootMatchCase{"mode 15", {15}, "15", 4 + 64},
                                           BootMatchCase{"none", {}, "Undefined", 4 + 64}),
                         ByWhat());

// Byte a holds 0xA0 xor a. Rows lie at 64 and above, where bit 6 comes out set, so no row equals
// the boot bytes 0xA0..0xA3 and all 68 reads happen. The replies 16 and -1 are refused. The reply
// 4 copies bytes 80..83 (64+4·4) into the boot bytes, which is checked through the library and in
// the board file. The 'z' after the accepted line stays unread.
TEST_F(ViewsTest, SetBootModeAfterInvalidReplies) {
  Image image;
  for (int a = 0; a < calview::kEepromSize; ++a) image[a] = static_cast<std::uint8_t>(0xA0 ^ a);
  Open(image);
  console::Input in("16\n-1\n4\nz");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::bootMode(s));

  EXPECT_EQ(out.text(), "Current boot mode:  " + Spin(4 + 64) +
                            "\bUndefined\n\n"
                            "Enter new boot mode: Invalid Mode (must be 0-15)\n"
                            "Enter new boot mode: Invalid Mode (must be 0-15)\n"
                            "Enter new boot mode: \nDone\n\n");
  Image expected = image;
  for (int k = 0; k < 4; ++k) expected[k] = image[64 + 16 + k];
  for (int a = 0; a < calview::kEepromSize; ++a) {
    std::uint8_t value = 0;
    zebGetEEPROM(board_, static_cast<std::uint16_t>(a), &value);
    EXPECT_EQ(value, expected[a]) << "byte " << a;
  }
  EXPECT_EQ(EepromOnDisk(), std::vector<int>(expected.begin(), expected.end()));
  EXPECT_EQ(in.get(), 'z');
}

// Replies that are no number are dropped with the rest of their line; so is
// what follows an accepted number, which would otherwise reach the menu as keys.
struct ReplyCase {
  const char *what;
  // Typed text fed to the boot mode prompt.
  const char *input;
  // How many "Invalid Mode" lines must appear.
  int invalid;
  // The mode that must be written; the boot bytes then read mode, mode+1, 1, 2.
  int mode;
  // What must remain unread afterwards.
  const char *left;
};

class BootModeReply : public ViewsTest, public ::testing::WithParamInterface<ReplyCase> {};

// Row m holds m, m+1, 1, 2 and the boot bytes are 0, so no row matches and the current mode shows
// Undefined.
TEST_P(BootModeReply, SetsTheModeAndLeavesTheRest) {
  const ReplyCase &c = GetParam();
  Image image = Filled(0);
  for (int m = 0; m < 16; ++m) SetRow(image, m, {std::uint8_t(m), std::uint8_t(m + 1), 1, 2});
  Open(image);
  console::Input in(c.input);
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::bootMode(s));

  std::string replies;
  for (int i = 0; i < c.invalid; ++i)
    replies += "Enter new boot mode: Invalid Mode (must be 0-15)\n";
  EXPECT_TRUE(
      out.text().ends_with("\bUndefined\n\n" + replies + "Enter new boot mode: \nDone\n\n"));
  const std::vector<int> disk = EepromOnDisk();
  EXPECT_EQ(std::vector<int>(disk.begin(), disk.begin() + 4),
            (std::vector<int>{c.mode, c.mode + 1, 1, 2}));
  std::string left;
  while (auto b = in.get()) left += static_cast<char>(*b);
  EXPECT_EQ(left, c.left);
}

// In "abc 7" the word is one invalid reply, and the 7 is dropped with its line. Blank lines are
// passed over before +9. x and ? are each refused, 12 is taken and "junk" dropped, leaving q. Only
// the 3 of "3 4" counts. 99999999999 is refused rather than taken as a mode.
INSTANTIATE_TEST_SUITE_P(
    Replies, BootModeReply,
    ::testing::Values(ReplyCase{"a word before the number", "abc 7\n5\n", 1, 5, ""},
                      ReplyCase{"blank lines and a plus sign", "\n\n   +9\n", 0, 9, ""},
                      ReplyCase{"junk after the number", "x\n\n?\n12 junk\nq", 2, 12, "q"},
                      ReplyCase{"two numbers on a line", "3 4\n", 0, 3, ""},
                      ReplyCase{"a number too large", "99999999999\n0\n", 1, 0, ""}),
    ByWhat());

struct PromptEndCase {
  const char *what;
  const char *input;
};

class BootModePromptEnd : public ViewsTest, public ::testing::WithParamInterface<PromptEndCase> {};

// End of input at the prompt ends the prompt line, returns false and writes nothing. In "20\nnope"
// the 20 is refused first, and then the word meets the end of input.
TEST_P(BootModePromptEnd, EndsWithTheInputAndChangesNothing) {
  Image image = Filled(0);
  Open(image);
  console::Input in(GetParam().input);
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  EXPECT_FALSE(calview::bootMode(s));
  EXPECT_TRUE(out.text().ends_with("Enter new boot mode: \n"));
  EXPECT_EQ(EepromOnDisk(), std::vector<int>(image.begin(), image.end()));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BootModePromptEnd,
                         ::testing::Values(PromptEndCase{"no input", ""},
                                           PromptEndCase{"a blank line", "  \n"},
                                           PromptEndCase{"out of range then a word", "20\nnope"}),
                         ByWhat());

struct ReferenceCase {
  const char *what;
  // Three EEPROM bytes in read order.
  std::array<std::uint8_t, 3> bytes;
  // The expected value; its sign matters even at zero.
  double volts;
};

class decodeReference : public ::testing::TestWithParam<ReferenceCase> {};

// EXPECT_DOUBLE_EQ counts -0.0 as equal to 0.0, so signbit is compared separately.
TEST_P(decodeReference, SignWholeVoltsAndFraction) {
  const ReferenceCase &c = GetParam();
  const double v = calview::decodeReference(c.bytes[0], c.bytes[1], c.bytes[2]);
  EXPECT_DOUBLE_EQ(v, c.volts);
  EXPECT_EQ(std::signbit(v), std::signbit(c.volts));
}

// Bit 7 of b0 is the sign and bits 1..6 the whole volts; bit 0 of b0 with b1 and b2 forms a 17-bit
// count of 1/100000 V. For 0x84 C3 50 the sign is set, the whole part is (0x84>>1)&0x3F = 2 and
// the count is 0xC350 = 50000, giving -2.5. 0x01 00 01 gives a count of 65536+1. A sign bit alone
// gives -0.0.
INSTANTIATE_TEST_SUITE_P(
    Bytes, decodeReference,
    ::testing::Values(ReferenceCase{"plus 5 V", {0x0A, 0x00, 0x00}, 5.0},
                      ReferenceCase{"minus 2.5 V", {0x84, 0xC3, 0x50}, -2.5},
                      ReferenceCase{"plus 10 V", {0x14, 0x00, 0x00}, 10.0},
                      ReferenceCase{"largest", {0x7F, 0xFF, 0xFF}, 63 + 131071 / 100000.0},
                      ReferenceCase{"most negative", {0xFF, 0xFF, 0xFF}, -(63 + 131071 / 100000.0)},
                      ReferenceCase{
                          "fraction across all three bytes", {0x01, 0x00, 0x01}, 65537 / 100000.0},
                      ReferenceCase{"negative zero", {0x80, 0x00, 0x00}, -0.0}),
    ByWhat());

// Six three-byte references start at byte 32, and the rest is 0xFF. All ones decodes to
// -(63+1.31071) and prints as -64.31. 0x02 61 A8 is 1 + 25000/100000 = 1.25. A bare sign prints
// -0.00.
TEST_F(ViewsTest, ReferenceVoltages) {
  Image image = Filled(0xFF);
  const std::uint8_t refs[6][3] = {{0x0A, 0x00, 0x00}, {0x84, 0xC3, 0x50}, {0xFF, 0xFF, 0xFF},
                                   {0x80, 0x00, 0x00}, {0x02, 0x61, 0xA8}, {0x00, 0x00, 0x00}};
  for (int r = 0; r < 6; ++r) {
    for (int i = 0; i < 3; ++i) image[32 + 3 * r + i] = refs[r][i];
  }
  Open(image);
  console::Input in("k");
  MemoryOutput out;
  calview::State s{in, out.file(), board_};
  calview::showReferences(s);
  EXPECT_EQ(out.text(),
            "\nCurrent Reference Voltages:\n\n"
            "Reference 0:      5.00\n"
            "Reference 1:     -2.50\n"
            "Reference 2:    -64.31\n"
            "Reference 3:     -0.00\n"
            "Reference 4:      1.25\n"
            "Reference 5:      0.00\n");
  EXPECT_EQ(in.get(), 'k');  // no key is awaited
}

}  // namespace
