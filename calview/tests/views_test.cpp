// SPDX-License-Identifier: GPL-2.0-or-later
// The EEPROM views on a simulated analog board: each test writes its own
// board file, opens the board through the library and compares the text
// exactly.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calview.h"

namespace {

namespace fs = std::filesystem;
using Image = std::array<std::uint8_t, calview::kEepromSize>;

// Standard output stand-in: everything written, as one string.
class MemoryOut {
 public:
  MemoryOut() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryOut() {
    std::fclose(file_);
    std::free(data_);
  }
  MemoryOut(const MemoryOut &) = delete;
  MemoryOut &operator=(const MemoryOut &) = delete;
  std::FILE *file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

Image Filled(std::uint8_t value) {
  Image image;
  image.fill(value);
  return image;
}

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

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("calview-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    sim_ = dir_ / "boards.json";
    setenv("ZEBUD_SIM", sim_.c_str(), 1);
    unsetenv("ZEBUD_TRACE");
  }

  void TearDown() override {
    if (open_) {
      zebFreeBoard(board_);
      zebFree();
    }
    fs::remove_all(dir_);
  }

  // Writes the board file with one analog board holding `image` and opens it.
  void Open(const Image &image) {
    nlohmann::json doc = {
        {"clock", "virtual"},
        {"boards",
         {{{"kind", "analog"}, {"type", ZEB_BOARD_VARNEL}, {"base", 0x300}, {"eeprom", image}}}}};
    std::ofstream(sim_) << doc.dump();
    ASSERT_EQ(zebInit(ZEB_VERSION_CALVIEW) & 0xFF, 0);
    BoardConfigBlock block{};
    block.base = 0x300;
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &board_) & 0xFF, 0);
    open_ = true;
  }

  // The EEPROM as the board file on disk holds it.
  std::vector<int> EepromOnDisk() {
    nlohmann::json doc = nlohmann::json::parse(std::ifstream(sim_));
    return doc["boards"][0]["eeprom"].get<std::vector<int>>();
  }

  fs::path dir_;
  fs::path sim_;
  BoardHandle board_ = 0;
  bool open_ = false;
};

TEST_F(ViewsTest, HexDumpOfErasedEeprom) {
  Open(Filled(0xFF));
  console::Input in("xy");
  MemoryOut out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::DumpEeprom(s, true));

  const std::vector<std::string> lines = Lines(out.text());
  ASSERT_EQ(lines.size(), 2u + 16u + 2u);
  EXPECT_EQ(lines[0], "EEPROM Contents:");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(out.text().substr(18, 37), "000:  FF FF FF FF    FF FF FF FF    \n");
  EXPECT_EQ(lines[17], "120:  FF FF FF FF    FF FF FF FF    ");
  EXPECT_TRUE(out.text().ends_with("    \n\nPress ENTER to continue\n"));
  // One key press continues; the next byte is left for the menu.
  EXPECT_EQ(in.get(), 'y');
}

TEST_F(ViewsTest, DumpsShowEveryByteInOrder) {
  Image image;
  for (int a = 0; a < calview::kEepromSize; ++a) image[a] = static_cast<std::uint8_t>(a * 2 + 1);
  image[9] = 5;
  Open(image);

  struct Case {
    bool hex;
    int line;
    const char *text;
  };
  const Case cases[] = {
      {true, 0, "000:  01 03 05 07    09 0B 0D 0F    "},
      {true, 1, "008:  11 05 15 17    19 1B 1D 1F    "},
      {true, 15, "120:  F1 F3 F5 F7    F9 FB FD FF    "},
      {false, 0, "000:  001 003 005 007    009 011 013 015    "},
      {false, 1, "008:  017 005 021 023    025 027 029 031    "},
      {false, 15, "120:  241 243 245 247    249 251 253 255    "},
  };
  for (const Case &c : cases) {
    console::Input in("\n");
    MemoryOut out;
    calview::State s{in, out.file(), board_};
    EXPECT_TRUE(calview::DumpEeprom(s, c.hex));
    const std::vector<std::string> lines = Lines(out.text());
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[2 + c.line], c.text) << (c.hex ? "hex" : "decimal");
  }
}

TEST_F(ViewsTest, KeyViewsEndWithTheInput) {
  Open(Filled(0));
  for (int view = 0; view < 3; ++view) {
    console::Input in("");
    MemoryOut out;
    calview::State s{in, out.file(), board_};
    const bool more = view == 0   ? calview::DumpEeprom(s, true)
                      : view == 1 ? calview::DumpEeprom(s, false)
                                  : calview::ShowCalibration(s);
    EXPECT_FALSE(more) << "view " << view;
    EXPECT_TRUE(out.text().ends_with("\nPress ENTER to continue\n")) << "view " << view;
  }
}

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
  MemoryOut out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::ShowCalibration(s));

  const std::vector<std::string> lines = Lines(out.text());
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
TEST_F(ViewsTest, BootModeMatch) {
  struct Case {
    const char *name;
    std::vector<int> modesEqualToBoot;
    std::string shown;
    int reads;
  };
  const Case cases[] = {
      {"mode 0", {0}, "0", 4 + 4},
      {"modes 3 and 7", {3, 7}, "3", 4 + 4 * 4},
      {"mode 15", {15}, "15", 4 + 64},
      {"none", {}, "Undefined", 4 + 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image image = Filled(0);
    for (int m = 0; m < 16; ++m) SetRow(image, m, {0x40, std::uint8_t(m), 0x41, 0x42});
    const std::array<std::uint8_t, 4> boot{0x40, 0x77, 0x41, 0x42};
    for (int k = 0; k < 4; ++k) image[k] = boot[k];
    // Differs from the boot values only in its last byte: all four are compared.
    SetRow(image, 1, {0x40, 0x77, 0x41, 0x43});
    for (int m : c.modesEqualToBoot) SetRow(image, m, boot);
    Open(image);

    console::Input in("2\n");
    MemoryOut out;
    calview::State s{in, out.file(), board_};
    EXPECT_TRUE(calview::BootMode(s));
    EXPECT_EQ(out.text(), "Current boot mode:  " + Spin(c.reads) + "\b" + c.shown +
                              "\n\nEnter new boot mode: \nDone\n\n");
    zebFreeBoard(board_);
    zebFree();
    open_ = false;
  }
}

TEST_F(ViewsTest, SetBootModeAfterInvalidReplies) {
  Image image;
  for (int a = 0; a < calview::kEepromSize; ++a) image[a] = static_cast<std::uint8_t>(0xA0 ^ a);
  Open(image);
  console::Input in("16\n-1\n4\nz");
  MemoryOut out;
  calview::State s{in, out.file(), board_};
  EXPECT_TRUE(calview::BootMode(s));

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
TEST_F(ViewsTest, BootModeReplies) {
  struct Case {
    const char *input;
    int invalid;
    int mode;
    const char *left;
  };
  const Case cases[] = {
      {"abc 7\n5\n", 1, 5, ""}, {"\n\n   +9\n", 0, 9, ""},      {"x\n\n?\n12 junk\nq", 2, 12, "q"},
      {"3 4\n", 0, 3, ""},      {"99999999999\n0\n", 1, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Image image = Filled(0);
    for (int m = 0; m < 16; ++m) SetRow(image, m, {std::uint8_t(m), std::uint8_t(m + 1), 1, 2});
    Open(image);
    console::Input in(c.input);
    MemoryOut out;
    calview::State s{in, out.file(), board_};
    EXPECT_TRUE(calview::BootMode(s));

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
    zebFreeBoard(board_);
    zebFree();
    open_ = false;
  }
}

TEST_F(ViewsTest, BootModePromptEndsWithTheInput) {
  Image image = Filled(0);
  Open(image);
  for (const char *input : {"", "  \n", "20\nnope"}) {
    SCOPED_TRACE(input);
    console::Input in(input);
    MemoryOut out;
    calview::State s{in, out.file(), board_};
    EXPECT_FALSE(calview::BootMode(s));
    EXPECT_TRUE(out.text().ends_with("Enter new boot mode: \n"));
  }
  EXPECT_EQ(EepromOnDisk(), std::vector<int>(image.begin(), image.end()));
}

TEST(DecodeReference, SignWholeVoltsAndFraction) {
  struct Case {
    std::array<std::uint8_t, 3> bytes;
    double volts;
  };
  const Case cases[] = {
      {{0x0A, 0x00, 0x00}, 5.0},
      {{0x84, 0xC3, 0x50}, -2.5},
      {{0x14, 0x00, 0x00}, 10.0},
      {{0x7F, 0xFF, 0xFF}, 63 + 131071 / 100000.0},
      {{0xFF, 0xFF, 0xFF}, -(63 + 131071 / 100000.0)},
      {{0x01, 0x00, 0x01}, 65537 / 100000.0},
      {{0x80, 0x00, 0x00}, -0.0},
  };
  for (const Case &c : cases) {
    const double v = calview::DecodeReference(c.bytes[0], c.bytes[1], c.bytes[2]);
    EXPECT_DOUBLE_EQ(v, c.volts) << std::hex << int(c.bytes[0]) << " " << int(c.bytes[1]) << " "
                                 << int(c.bytes[2]);
    EXPECT_EQ(std::signbit(v), std::signbit(c.volts));
  }
}

TEST_F(ViewsTest, ReferenceVoltages) {
  Image image = Filled(0xFF);
  const std::uint8_t refs[6][3] = {{0x0A, 0x00, 0x00}, {0x84, 0xC3, 0x50}, {0xFF, 0xFF, 0xFF},
                                   {0x80, 0x00, 0x00}, {0x02, 0x61, 0xA8}, {0x00, 0x00, 0x00}};
  for (int r = 0; r < 6; ++r) {
    for (int i = 0; i < 3; ++i) image[32 + 3 * r + i] = refs[r][i];
  }
  Open(image);
  console::Input in("k");
  MemoryOut out;
  calview::State s{in, out.file(), board_};
  calview::ShowReferences(s);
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
