// SPDX-License-Identifier: GPL-2.0-or-later
// Board access against the simulated serial board of the driver library:
// the EEPROM handshake with its polling budgets, the operations built on it,
// and what they write to the board, checked in the library's trace.
#include <gtest/gtest.h>
#include <zebud.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace portwise {
namespace {

using Json = nlohmann::json;
using testing::describe;
using testing::readFile;
using testing::sampleImage;
using testing::Session;
using testing::TempFolder;
using testing::writeFile;

// The board's EEPROM holding ports at 0x3f8, 0x2f8, 0x3e8, 0x2e8, 0x100,
// 0x108, 0 and 0x7f8, interrupts 4 3 5 7 10 11 0 255 and protocols
// 0 1 3 0 3 3 0 1.
std::vector<int> sampleEeprom() {
  std::vector<int> bytes = {0x7f, 0x5f, 0x7d, 0x5d, 0x20, 0x21, 0x00, 0xff, 4,
                            3,    5,    7,    10,   11,   0,    255,  0x34, 0x4F};
  bytes.resize(32, 0xFF);
  return bytes;
}

// An image that differs from the board everywhere, so untouched fields show.
BoardImage earlierImage() {
  BoardImage image;
  image.base = 0x300;
  for (int n = 0; n < kPortCount; ++n) image.ports[n] = {0x500 + 8 * n, 20 + n, 2};
  return image;
}

std::string hex(unsigned value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}
std::string outp(unsigned port, unsigned value) {
  return "zebOutp " + hex(port) + " " + hex(value);
}
std::string inp(unsigned port, unsigned value) {
  return "zebInp " + hex(port) + " " + hex(value);
}

class SerialBoard : public ::testing::Test {
 protected:
  // Puts one serial board at 0x300 on a virtual clock and opens the library.
  void start(const Json &extra = Json::object(), std::vector<int> eeprom = sampleEeprom()) {
    Json board = {{"kind", "serial"},
                  {"base", 0x300},
                  {"eeprom", eeprom},
                  {"registers", std::vector<int>(256, 0)}};
    board.update(extra);
    const Json sim = {{"clock", "virtual"}, {"boards", Json::array({board})}};
    writeFile(simFile(), sim.dump());
    ::setenv("ZEBUD_SIM", simFile().c_str(), 1);
    ::setenv("ZEBUD_TRACE", traceFile().c_str(), 1);
    ::unsetenv("ZEBUD_BACKEND");
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE) & 0xFF, 0);
    opened_ = true;
    clearTrace();
  }

  void TearDown() override {
    if (opened_) zebFree();
    opened_ = false;
    ::unsetenv("ZEBUD_SIM");
    ::unsetenv("ZEBUD_TRACE");
  }

  std::string simFile() const { return folder_.path("boards.json").string(); }
  std::string traceFile() const { return folder_.path("trace.log").string(); }

  void clearTrace() { writeFile(traceFile(), ""); }

  // The port I/O the program did since the last clearTrace().
  std::vector<std::string> portTrace() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(traceFile()));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("zebInp ") || line.starts_with("zebOutp ") ||
          line.starts_with("zebSleep ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  Json board() const { return Json::parse(readFile(simFile()))["boards"][0]; }

 private:
  TempFolder folder_;
  bool opened_ = false;
};

// Status reads while busy, each followed by a sleep, then the last status.
std::vector<std::string> polling(int sleeps, int sleepMs, bool busyAtTheEnd) {
  std::vector<std::string> lines;
  for (int i = 0; i < sleeps; ++i) {
    lines.push_back(inp(0x304, 0x80));
    lines.push_back("zebSleep " + std::to_string(sleepMs));
  }
  lines.push_back(inp(0x304, busyAtTheEnd ? 0x80 : 0));
  return lines;
}

struct BudgetCase {
  const char *what;
  Json board;
  bool ok;
  int sleeps;
  bool busyAtTheEnd;
};

TEST_F(SerialBoard, ReadEepromBytePollsEvery100MsForAtMost2s) {
  const BudgetCase cases[] = {
      {"idle at once", {{"eeprom_read_ms", 0}}, true, 0, false},
      {"busy 250 ms", {{"eeprom_read_ms", 250}}, true, 3, false},
      {"idle after 19 sleeps", {{"eeprom_read_ms", 1900}}, true, 19, false},
      // Idle only once the budget is spent: still a timeout.
      {"idle after the 20th sleep", {{"eeprom_read_ms", 1950}}, false, 20, false},
      {"never answers", {{"answer_reads", 0}}, false, 20, true},
  };
  for (const BudgetCase &c : cases) {
    start(c.board);
    Session session;
    session.state.image.base = 0x300;
    std::uint8_t value = 0x55;
    EXPECT_EQ(ReadEepromByte(session.state, 17, value), c.ok) << c.what;
    EXPECT_EQ(value, c.ok ? 0x4F : 0x55) << c.what;
    std::vector<std::string> expected = {outp(0x304, 17)};
    for (const std::string &line : polling(c.sleeps, 100, c.busyAtTheEnd)) expected.push_back(line);
    if (c.ok) expected.push_back(inp(0x305, 0x4F));
    EXPECT_EQ(portTrace(), expected) << c.what;
    EXPECT_EQ(session.output(), "");
    TearDown();
  }
}

TEST_F(SerialBoard, WriteEepromBytePollsEveryMsForAtMost2s) {
  const BudgetCase cases[] = {
      {"idle at once", {{"eeprom_write_ms", 0}}, true, 0, false},
      {"the usual 5 ms", {{"eeprom_write_ms", 5}}, true, 5, false},
      {"idle after 1999 sleeps", {{"eeprom_write_ms", 1999}}, true, 1999, false},
      {"idle after the 2000th sleep", {{"eeprom_write_ms", 2000}}, false, 2000, false},
      {"never answers", {{"answer_writes", 0}}, false, 2000, true},
  };
  for (const BudgetCase &c : cases) {
    start(c.board);
    Session session;
    session.state.image.base = 0x300;
    EXPECT_EQ(WriteEepromByte(session.state, 3, 0x7f), c.ok) << c.what;
    std::vector<std::string> expected = {outp(0x305, 0x7f), outp(0x304, 0x83)};
    for (const std::string &line : polling(c.sleeps, 1, c.busyAtTheEnd)) expected.push_back(line);
    EXPECT_EQ(portTrace(), expected) << c.what;
    // A board that never answers did not take the byte.
    EXPECT_EQ(board()["eeprom"][3], c.busyAtTheEnd ? 0x5d : 0x7f) << c.what;
    TearDown();
  }
}

TEST_F(SerialBoard, LoadFromEepromReadsProtocolsFirstThenEachPort) {
  start();
  Session session("300\n");  // no base yet: it is asked for
  session.state.image = earlierImage();
  session.state.image.base = 0;
  EXPECT_TRUE(LoadFromEeprom(session.state));
  BoardImage expected = sampleImage();
  expected.loaded = true;
  EXPECT_EQ(describe(session.state.image), describe(expected));
  EXPECT_EQ(session.output(),
            "Enter Base Address in HEX: "
            "Reading configuration from EEPROM at base address 0x300........Done\n\n");
  std::vector<std::string> commands;
  for (const std::string &line : portTrace()) {
    if (line.starts_with("zebOutp 0x304 ")) commands.push_back(line.substr(14));
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"0x10", "0x11", "0x0", "0x8", "0x1", "0x9", "0x2",
                                                "0xa", "0x3", "0xb", "0x4", "0xc", "0x5", "0xd",
                                                "0x6", "0xe", "0x7", "0xf"}));
}

TEST_F(SerialBoard, LoadFromEepromStopsAtTheFirstTimeout) {
  const std::string reading = "Reading configuration from EEPROM at base address 0x300";
  const std::string error = "\nEEPROM read error:  read operation timed out.\n\n";
  {
    SCOPED_TRACE("protocol byte 17 times out: nothing changes");
    start({{"answer_reads", 1}});
    Session session;
    session.state.image = earlierImage();
    EXPECT_FALSE(LoadFromEeprom(session.state));
    EXPECT_EQ(session.output(), reading + error);
    EXPECT_EQ(describe(session.state.image), describe(earlierImage()));
    TearDown();
  }
  {
    SCOPED_TRACE("port 3's interrupt times out");
    start({{"answer_reads", 9}});
    Session session;
    session.state.image = earlierImage();
    EXPECT_FALSE(LoadFromEeprom(session.state));
    EXPECT_EQ(session.output(), reading + "..." + error);
    BoardImage expected = earlierImage();
    for (int n = 0; n < 3; ++n) expected.ports[n] = sampleImage().ports[n];
    expected.ports[3].address = 0x5d;  // the raw byte, not yet times 8
    EXPECT_EQ(describe(session.state.image), describe(expected));
  }
}

const char *const kShowHeader =
    "\nEEPROM config at 0x300:\nPort\tAddress\tInterrupt  SerialProto\n";
const char *const kShowRows[] = {
    " 0\t 0x3f8\t    4\t    RS232\n",  " 1\t 0x2f8\t    3\t    RS422\n",
    " 2\t 0x3e8\t    5\t    RS485\n",  " 3\t 0x2e8\t    7\t    RS232\n",
    " 4\t 0x100\t    10\t    RS485\n", " 5\t 0x108\t    11\t    RS485\n",
    " 6\t 0x0\t    0\t    RS232\n",    " 7\t 0x7f8\t    255\t    RS422\n",
};

TEST_F(SerialBoard, ShowEepromListsTheRowsItGot) {
  for (int answered : {-1, 6, 1}) {
    start(answered < 0 ? Json::object() : Json{{"answer_reads", answered}});
    Session session;
    session.state.image = earlierImage();
    ShowEeprom(session.state);
    std::string expected = kShowHeader;
    const int rows = answered < 0 ? kPortCount : answered < 2 ? 0 : (answered - 2) / 2;
    for (int n = 0; n < rows; ++n) expected += kShowRows[n];
    if (answered >= 0) expected += "\nEEPROM read error:  read operation timed out.\n\n";
    EXPECT_EQ(session.output(), expected) << answered;
    EXPECT_EQ(describe(session.state.image), describe(earlierImage())) << answered;
    TearDown();
  }
}

TEST_F(SerialBoard, SaveToEepromWritesAllEighteenBytes) {
  start(Json::object(), std::vector<int>(32, 0xEE));
  Session session;
  session.state.image = sampleImage();
  session.state.image.loaded = true;
  session.state.image.ports[6].interrupt = 9;      // an unused port's interrupt is still written
  session.state.image.ports[2].address = 0x3ef;    // stored without its low three bits
  session.state.image.ports[3].interrupt = 0x105;  // cut to a byte
  EXPECT_TRUE(SaveToEeprom(session.state));
  EXPECT_EQ(session.output(), "Writing configuration to EEPROM........Done\n\n");
  std::vector<int> expected = sampleEeprom();
  expected[14] = 9;
  expected[11] = 5;
  for (int i = 18; i < 32; ++i) expected[i] = 0xEE;
  EXPECT_EQ(board()["eeprom"].get<std::vector<int>>(), expected);
}

TEST_F(SerialBoard, SaveToEepromFailures) {
  {
    SCOPED_TRACE("nothing loaded: the board is not touched");
    start();
    Session session;
    session.state.image = sampleImage();
    EXPECT_FALSE(SaveToEeprom(session.state));
    EXPECT_EQ(session.output(), "No configuration in memory!\n");
    EXPECT_TRUE(portTrace().empty());
    TearDown();
  }
  {
    SCOPED_TRACE("port 1's interrupt times out");
    start({{"answer_writes", 5}}, std::vector<int>(32, 0xEE));
    Session session;
    session.state.image = sampleImage();
    session.state.image.loaded = true;
    EXPECT_FALSE(SaveToEeprom(session.state));
    EXPECT_EQ(
        session.output(),
        "Writing configuration to EEPROM.\nEEPROM write error:  write operation timed out.\n\n");
    const std::vector<int> eeprom = board()["eeprom"].get<std::vector<int>>();
    EXPECT_EQ(eeprom[16], 0x34);
    EXPECT_EQ(eeprom[1], 0x5f);
    EXPECT_EQ(eeprom[9], 0xEE);
    EXPECT_EQ(eeprom[2], 0xEE);
  }
}

TEST_F(SerialBoard, ProgramBoardWritesRegistersAndChecksTheReadBack) {
  start();
  Session session;
  session.state.image = sampleImage();
  EXPECT_TRUE(ProgramBoard(session.state));
  EXPECT_EQ(session.output(), "Reconfiguring board...Done\n\n");
  std::vector<std::string> expected = {outp(0x300, 0x90), outp(0x301, 0x34), outp(0x300, 0x91),
                                       outp(0x301, 0x4F)};
  const int addressBytes[] = {0x7f, 0x5f, 0x7d, 0x5d, 0x20, 0x21, 0, 0xff};
  const int interrupts[] = {4, 3, 5, 7, 10, 11, 0, 255};
  for (int n = 0; n < kPortCount; ++n) {
    if (n == 6) continue;  // address 0: neither of its registers is written
    expected.push_back(outp(0x300, n));
    expected.push_back(outp(0x301, addressBytes[n]));
    expected.push_back(outp(0x300, 8 + n));
    expected.push_back(outp(0x301, interrupts[n]));
  }
  expected.push_back(outp(0x300, 0x80));
  expected.push_back(inp(0x301, 0x7f));
  EXPECT_EQ(portTrace(), expected);
  const Json registers = board()["registers"];
  EXPECT_EQ(registers[0x90], 0x34);
  EXPECT_EQ(registers[0x91], 0x4F);
  EXPECT_EQ(registers[7], 0xff);
  EXPECT_EQ(registers[15], 255);
}

TEST_F(SerialBoard, ProgramBoardReadBackCases) {
  struct Case {
    const char *what;
    std::int32_t port0Address;
    Json board;
    bool done;
  } cases[] = {
      {"matches", 0x3f8, Json::object(), true},
      {"board reports something else", 0x3f8, {{"readback", 0x10}}, false},
      {"address not a multiple of 8", 0x3fc, Json::object(), false},
      {"address 0x800 does not fit a byte", 0x800, Json::object(), false},
      {"address 0 compares with 0", 0, Json::object(), true},
      {"address 0 but the board still holds an old one",
       0,
       {{"registers",
         [] {
           std::vector<int> r(256, 0);
           r[0] = 0x7f;
           return r;
         }()}},
       false},
  };
  for (const Case &c : cases) {
    start(c.board);
    Session session;
    session.state.image = sampleImage();
    session.state.image.ports[0].address = c.port0Address;
    EXPECT_EQ(ProgramBoard(session.state), c.done) << c.what;
    EXPECT_EQ(session.output(),
              std::string("Reconfiguring board...") + (c.done ? "Done\n\n" : "FAILED\n\n"))
        << c.what;
    TearDown();
  }
}

TEST_F(SerialBoard, ProgramBoardOfTheEmptyImageWritesOnlyTheProtocols) {
  start();
  Session session;
  session.state.image.base = 0x300;
  EXPECT_TRUE(ProgramBoard(session.state));
  EXPECT_EQ(portTrace(),
            (std::vector<std::string>{outp(0x300, 0x90), outp(0x301, 0), outp(0x300, 0x91),
                                      outp(0x301, 0), outp(0x300, 0x80), inp(0x301, 0)}));
}

// With no base address the board's ports would be the PC's DMA controller
// at I/O ports 0 to 5: each operation refuses before touching any port, also
// after a base address prompt whose answer is 0 or does not scan.
TEST_F(SerialBoard, WithoutABaseAddressNothingTouchesTheBoard) {
  const std::string ask = "Enter Base Address in HEX: ";
  const std::string notRead = "No base address given: EEPROM not read\n\n";
  const struct Case {
    const char *what;
    bool (*operation)(State &);
    const char *script;
    bool loaded;
    std::string output;
  } cases[] = {
      {"load, answer does not scan", LoadFromEeprom, "zz\n", false, ask + notRead},
      {"load, answer 0, earlier load kept", LoadFromEeprom, "0\n", true, ask + notRead},
      {"show",
       [](State &s) {
         ShowEeprom(s);
         return false;
       },
       "none\n", true, ask + notRead},
      {"save", SaveToEeprom, "", true, "No base address given: EEPROM not written\n\n"},
      {"save with nothing loaded", SaveToEeprom, "", false, "No configuration in memory!\n"},
      {"program", ProgramBoard, "", false, "No base address given: board not programmed\n\n"},
  };
  start();
  for (const Case &c : cases) {
    clearTrace();
    Session session(c.script);
    BoardImage before = earlierImage();
    before.base = 0;
    before.loaded = c.loaded;
    session.state.image = before;
    EXPECT_FALSE(c.operation(session.state)) << c.what;
    EXPECT_EQ(session.output(), c.output) << c.what;
    EXPECT_EQ(describe(session.state.image), describe(before)) << c.what;
    EXPECT_FALSE(session.state.inputEnded) << c.what;
    EXPECT_EQ(portTrace(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(board()["eeprom"].get<std::vector<int>>(), sampleEeprom());
}

TEST(Setserial, OneLinePerPortInUseNumberedFromTheFirstTty) {
  const struct {
    std::int32_t first;
    const char *lines;
  } cases[] = {
      {4,
       "setserial /dev/ttyS4 port 0x3f8 irq 4 uart 16550A\n"
       "setserial /dev/ttyS5 port 0x2f8 irq 3 uart 16550A\n"
       "setserial /dev/ttyS6 port 0x3e8 irq 5 uart 16550A\n"
       "setserial /dev/ttyS7 port 0x2e8 irq 7 uart 16550A\n"
       "setserial /dev/ttyS8 port 0x100 irq 10 uart 16550A\n"
       "setserial /dev/ttyS9 port 0x108 irq 11 uart 16550A\n"
       "setserial /dev/ttyS11 port 0x7f8 irq 255 uart 16550A\n"},
      // The numbers go on past the top of int32 rather than wrapping.
      {INT32_MAX,
       "setserial /dev/ttyS2147483647 port 0x3f8 irq 4 uart 16550A\n"
       "setserial /dev/ttyS2147483648 port 0x2f8 irq 3 uart 16550A\n"
       "setserial /dev/ttyS2147483649 port 0x3e8 irq 5 uart 16550A\n"
       "setserial /dev/ttyS2147483650 port 0x2e8 irq 7 uart 16550A\n"
       "setserial /dev/ttyS2147483651 port 0x100 irq 10 uart 16550A\n"
       "setserial /dev/ttyS2147483652 port 0x108 irq 11 uart 16550A\n"
       "setserial /dev/ttyS2147483654 port 0x7f8 irq 255 uart 16550A\n"},
  };
  for (const auto &c : cases) {
    Session session;
    session.state.image = sampleImage();
    ShowSetserial(session.state, c.first);
    EXPECT_EQ(session.output(), c.lines) << c.first;
  }
  Session empty;
  empty.state.image.ports[3].interrupt = 5;  // no address: still unused
  ShowSetserial(empty.state, 0);
  EXPECT_EQ(empty.output(), "");
}

}  // namespace
}  // namespace portwise
