// SPDX-License-Identifier: GPL-2.0-or-later
// The menu and manual entry driven by scripted input; none of these choices
// touches the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "scripted_state.h"
#include "support/case_names.h"
#include "support/files.h"

namespace portwise {
namespace {

using testing::describe;
using testing::ScriptedState;
using testsupport::ByWhat;
using testsupport::PrintTo;
using testsupport::readText;
using testsupport::ScratchDir;

// Formats one unsigned value into a 128-byte buffer, enough for every pattern used here.
std::string format(const char *pattern, unsigned value) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The current base is printed in lower-case hex, so an answer typed as 0x2A0 shows as 0x2a0.
std::string menu(unsigned base) {
  return "\n1) Display EEPROM contents\n"
         "2) User Input ->   Memory\n"
         "3) File       ->   Memory\n"
         "4) EEPROM     ->   Memory\n"
         "5) Memory     ->   Board Registers\n"
         "6) EEPROM     ->   Board Registers\n"
         "7) Memory     ->   File\n"
         "8) Memory     ->   EEPROM\n" +
         format("9) Change board base address (currently 0x%x)\n", base) +
         "Q) Quit\n"
         "\n> ";
}

// The menu's choice is echoed by the terminal, then two line ends follow.
std::string menuPass(unsigned base) {
  return menu(base) + "\n\n";
}

// The menu's own prompt, with a lower-case b, unlike the one manual entry prints.
const std::string kAskBase = "Enter base address in HEX: ";

// The typed input, the whole expected output and the base left at the end.
struct MenuCase {
  const char *what;
  const char *script;
  std::string output;
  unsigned base;
};

// After the base is read, what is left of its line is taken as the first menu choice, an empty one
// that does nothing, so each script shows one extra pass before its first real choice.
const MenuCase kMenuCases[] = {
    {"the first pass asks for the base address; the rest of its line is read as a choice",
     "300\nq\n", kAskBase + menuPass(0x300) + menuPass(0x300), 0x300},
    {"0x prefix accepted", "0x2A0\nq\n", kAskBase + menuPass(0x2a0) + menuPass(0x2a0), 0x2a0},
    {"upper-case Q does nothing, lower-case q quits", "300\nQ\nQuit\nq\n",
     kAskBase + menuPass(0x300) + menuPass(0x300) + menuPass(0x300) + menuPass(0x300), 0x300},
    {"unknown choices and long lines do nothing",
     "300\nx\n\n0\n"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzq\nq\n",
     kAskBase + menuPass(0x300) + menuPass(0x300) + menuPass(0x300) + menuPass(0x300) +
         menuPass(0x300) + menuPass(0x300),
     0x300},
    {"choice 9 asks again; text that does not scan is the next choice", "300\n9\nxyz\nq\n",
     kAskBase + menuPass(0x300) + menuPass(0x300) + kAskBase + menuPass(0x300) + menuPass(0x300),
     0x300},
    {"end of input at the first prompt ends the program", "", kAskBase, 0},
    {"end of input at the menu ends the program", "300\n", kAskBase + menuPass(0x300) + menu(0x300),
     0x300},
    {"end of input without a line end", "300", kAskBase + menu(0x300), 0x300},
    {"end of input at a later prompt", "300\n9\n \n\n",
     kAskBase + menuPass(0x300) + menuPass(0x300) + kAskBase, 0x300},
    {"end of input at the file name prompt", "300\n3\n",
     kAskBase + menuPass(0x300) + menuPass(0x300) + "\nEnter filename: ", 0x300},
};

class MenuScript : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuScript, ShowsTheMenuAndKeepsTheBase) {
  const MenuCase &c = GetParam();
  ScriptedState session(c.script);
  runMenu(session.state);
  EXPECT_EQ(session.output(), c.output);
  // None of these choices loads anything, so the image stays unloaded.
  EXPECT_EQ(session.state.image.base, c.base);
  EXPECT_FALSE(session.state.image.loaded);
}

INSTANTIATE_TEST_SUITE_P(Sessions, MenuScript, ::testing::ValuesIn(kMenuCases), ByWhat());

// The memory listing printed before each menu once something is loaded; every protocol code but 0
// and 1 prints as RS485, code 2 included.
std::string listing(const BoardImage &image) {
  std::string text = format("Base Address: 0x%x\n", image.base);
  text += "Port\tAddress\tInterrupt\tSerialProto\n";
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    char row[128];
    std::snprintf(row, sizeof row, " %d\t 0x%x\t    %d\t    %s\n", n,
                  static_cast<unsigned>(p.address), p.interrupt,
                  p.protocol == 0   ? "RS232"
                  : p.protocol == 1 ? "RS422"
                                    : "RS485");
    text += row;
  }
  return text;
}

constexpr const char *kProtocolPrompt =
    "Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): ";

// Port n at 0x100 + 8n, interrupt 3 + n, protocols 0, 1, 3, 2, 0, 1, 3, 2.
BoardImage typedImage(bool withProtocols) {
  // Base 0x2a8 and loaded set, as manual entry leaves them; without protocols every port keeps
  // code 0.
  BoardImage image;
  image.base = 0x2a8;
  image.loaded = true;
  const std::int32_t codes[] = {0, 1, 3, 2};
  for (int n = 0; n < kPortCount; ++n) {
    image.ports[n] = {0x100 + 8 * n, 3 + n, withProtocols ? codes[n % 4] : 0};
  }
  return image;
}

TEST(Menu, ManualEntryThenTheListingAndMenuComeTwice) {
  // 0 answers the first base prompt, 2 chooses manual entry, 2a8 is its base and 1 turns on the
  // protocol prompts.
  std::string script = "0\n2\n2a8\n1\n";
  std::string typing = "Enter Base Address in HEX: \nIf configuring Sorvan enter 1, else 0: \n";
  const std::int32_t codes[] = {0, 1, 3, 2};
  for (int n = 0; n < kPortCount; ++n) {
    // Each port's address and interrupt share a line and its protocol comes on the next.
    script += format("%x ", 0x100 + 8 * n) + std::to_string(3 + n) + "\n" +
              std::to_string(codes[n % 4]) + "\n";
    typing += "Port " + std::to_string(n) +
              ":\nEnter Address in HEX: Enter interrupt in DEC: " + kProtocolPrompt;
  }
  script += "q\n";
  ScriptedState session(script);
  runMenu(session.state);

  const BoardImage expected = typedImage(true);
  EXPECT_EQ(describe(session.state.image), describe(expected));
  // The rest of the last typed line gives one extra pass before q, and each pass while loaded
  // starts with the listing and shows the new base 0x2a8.
  EXPECT_EQ(session.output(), kAskBase + menuPass(0) + menuPass(0) + typing + listing(expected) +
                                  menuPass(0x2a8) + listing(expected) + menuPass(0x2a8));
}

TEST(manualEntry, RefusesValuesTheBoardCannotHoldAndAsksAgain) {
  // Answer 7 also turns on the protocol prompts; port 0's interrupts 256 and -1 and protocols 4
  // and -1 are refused, each time asking only that field again.
  std::string script = "2a8\n7\n100 256\n-1\n3\n4\n-1\n0\n";
  for (int n = 1; n < kPortCount; ++n) {
    script += format("%x ", 0x100 + 8 * n) + std::to_string(3 + n) + " " +
              std::to_string(n % 4 == 0   ? 0
                             : n % 4 == 1 ? 1
                             : n % 4 == 2 ? 3
                                          : 2) +
              "\n";
  }
  ScriptedState session(script);
  manualEntry(session.state);
  EXPECT_EQ(describe(session.state.image), describe(typedImage(true)));
  const std::string out = session.output();
  const std::string firstPort =
      "Port 0:\nEnter Address in HEX: Enter interrupt in DEC: "
      "The interrupt must be 0 to 255.\nEnter interrupt in DEC: "
      "The interrupt must be 0 to 255.\nEnter interrupt in DEC: " +
      std::string(kProtocolPrompt) + "The serial protocol must be 0 to 3.\n" + kProtocolPrompt +
      "The serial protocol must be 0 to 3.\n" + kProtocolPrompt + "Port 1:\n";
  EXPECT_NE(out.find(firstPort), std::string::npos) << out;
}

TEST(manualEntry, WithoutSorvanTheProtocolsKeepTheirValues) {
  std::string script = "2a8\n0\n";
  for (int n = 0; n < kPortCount; ++n) {
    script += format("%x ", 0x100 + 8 * n) + std::to_string(3 + n) + "\n";
  }
  ScriptedState session(script);
  // With protocols off, entry must leave this 3 in place.
  session.state.image.ports[2].protocol = 3;
  manualEntry(session.state);
  BoardImage expected = typedImage(false);
  expected.ports[2].protocol = 3;
  EXPECT_EQ(describe(session.state.image), describe(expected));
  EXPECT_EQ(session.output().find("Enter serial protocol"), std::string::npos);
}

TEST(manualEntry, AnswersThatDoNotScanKeepTheFieldsAndStayInTheInput) {
  // "yes" does not scan: the Sorvan answer counts as 0 and every later prompt
  // meets the same word, so nothing changes and nothing loops.
  ScriptedState session("2a8\nyes\n");
  // An interrupt of 300 is out of range but stays, since no answer scans to replace it.
  session.state.image.ports[5] = {0x3f8, 300, 7};
  manualEntry(session.state);
  EXPECT_EQ(session.state.image.base, 0x2a8u);
  EXPECT_EQ(session.state.image.ports[5].address, 0x3f8);
  EXPECT_EQ(session.state.image.ports[5].interrupt, 300);
  EXPECT_TRUE(session.state.image.loaded);
  EXPECT_FALSE(session.state.inputEnded);
  // The word that did not scan is still the next thing to read.
  EXPECT_EQ(console::readLine(*session.state.in), "yes");
}

struct EndOfInputCase {
  const char *what;
  const char *script;
};

class EndOfInput : public ::testing::TestWithParam<EndOfInputCase> {};

// Ending the input anywhere in entry sets inputEnded and leaves loaded unset, even after some
// ports were taken.
TEST_P(EndOfInput, PartWayThroughManualEntryLeavesNothingLoaded) {
  ScriptedState session(GetParam().script);
  manualEntry(session.state);
  EXPECT_TRUE(session.state.inputEnded);
  EXPECT_FALSE(session.state.image.loaded);
}

// The last case ends while the interrupt is asked again after 999 was refused.
INSTANTIATE_TEST_SUITE_P(
    Places, EndOfInput,
    ::testing::Values(EndOfInputCase{"at once", ""}, EndOfInputCase{"after the base", "2a8\n"},
                      EndOfInputCase{"inside a port's line", "2a8\n1\n100 4 0\n108"},
                      EndOfInputCase{"after an interrupt out of range", "2a8\n1\n100 999\n"}),
    ByWhat());

TEST(Menu, SavesAndLoadsFilesByName) {
  ScratchDir folder;
  const std::string name = folder.file("menu.cfg");
  // Manual entry without Sorvan, save with 7, change the base with 9, load with 3.
  std::string script = "0\n2\n2a8 0\n";
  for (int n = 0; n < kPortCount; ++n) script += format("%x ", 0x100 + 8 * n) + "4\n";
  // 9 moves the base to 0x300, so loading the file must bring back 0x2a8.
  script += "7\n" + name + "\n9\n300\n3\n" + name + "\nq\n";
  ScriptedState session(script);
  runMenu(session.state);
  EXPECT_EQ(session.state.image.base, 0x2a8u);  // from the file
  std::string out = session.output();
  EXPECT_NE(out.find("\nEnter filename: Configuration Saved\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nEnter filename: Configuration loaded to memory\n\n"), std::string::npos)
      << out;
  // The file uses CRLF line ends, hex without 0x and port sections numbered from 1.
  EXPECT_TRUE(readText(name).starts_with("BASEADDRESS=2a8\r\n[PORT 1]\r\nADDRESS=100\r\n"));
}

}  // namespace
}  // namespace portwise
