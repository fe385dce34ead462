// SPDX-License-Identifier: LGPL-2.1-or-later
// The serial board as a program sees it through raw port I/O.
#include <gtest/gtest.h>

#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::boardsFile;
using testsupport::Json;
using testsupport::readText;
using testsupport::SimTest;

// The board's base port, which openBoard writes into the board and from which every register port
// below is counted.
constexpr uint16_t kBase = 0x300;
// Ports base+0 (index), base+1 (data), base+4 (command) and base+5 (latch) are the ones the tests
// drive; base+2 and base+3 read as 0xFF like undecoded ports.
constexpr uint16_t kIndex = kBase, kData = kBase + 1, kCommand = kBase + 4, kLatch = kBase + 5;

// Seeds the value with 0x5A so that a call which leaves it untouched is not mistaken for a real
// 0x00 or 0xFF. A failing status fails the test but still returns, naming the port in hex.
uint8_t in(uint16_t port) {
  uint8_t value = 0x5A;
  EXPECT_EQ(zebInp(port, &value), ZEB_OK) << std::hex << port;
  return value;
}

// Bit 7 of the command port is the busy flag; the EEPROM tests show that the other status bits
// read 0.
bool busy() {
  return (in(kCommand)&0x80) != 0;
}

class SerialBoardTest : public SimTest {
 protected:
  // A serial board at 0x300 with extra keys on top of the defaults.
  void openBoard(Json extra = Json::object()) {
    // Every EEPROM byte k defaults to 0x40 + k (byte 31 holds 0x5F), so a read shows which address
    // it came from. update() lets keys in extra replace these defaults.
    Json board = {{"kind", "serial"}, {"base", kBase}};
    board["eeprom"] = Json::array();
    for (int i = 0; i < 32; ++i) board["eeprom"].push_back(0x40 + i);
    board.update(extra);
    open(boardsFile(Json::array({board})));
  }
  // Reads the boards file back and takes its first board, to check what the simulation kept on
  // disk.
  Json savedBoard() { return sim_.boards()["boards"][0]; }
};

// Register 0 is set to 0x12 and the latch to 0x34 first, so the decoded ports read values that
// cannot be confused with the empty bus's 0xFF.
TEST_F(SerialBoardTest, PortsOutsideTheRegisterPairAndEepromTrioReadAllOnes) {
  openBoard();
  zebOutp(kIndex, 0);
  zebOutp(kData, 0x12);
  zebOutp(kLatch, 0x34);
  struct Case {
    uint16_t port;
    uint8_t expected;
  };
  const Case cases[] = {
      {kBase + 0, 0xFF},  // the index port is write-only
      {kBase + 1, 0x12}, {kBase + 2, 0xFF}, {kBase + 3, 0xFF}, {kBase + 4, 0x00}, {kBase + 5, 0x34},
      {kBase + 6, 0xFF}, {kBase + 7, 0xFF}, {kBase + 8, 0xFF},  // past the board: empty bus
      {kBase - 1, 0xFF}, {0x3F8, 0xFF},     {0, 0xFF},
  };
  for (const Case &c : cases) EXPECT_EQ(in(c.port), c.expected) << "port " << std::hex << c.port;
}

// The boards file's text must be byte for byte the same afterwards, and register 0 must still read
// 0, so no stray write landed on the board.
TEST_F(SerialBoardTest, WritesToUndecodedPortsChangeNothing) {
  openBoard();
  std::string before = readText(sim_.boardsPath());
  for (uint16_t port : {uint16_t(kBase - 8), uint16_t(kBase + 8), uint16_t(kBase + 9)}) {
    EXPECT_EQ(zebOutp(port, 0x77), ZEB_OK);
  }
  EXPECT_EQ(in(kData), 0);
  EXPECT_EQ(readText(sim_.boardsPath()), before);
}

// Index 0x91 is stored and read back at 0x91, but index 0x80 reads register 0: 0x21 here, not
// anything written at 0x80.
TEST_F(SerialBoardTest, RegistersAreKeptInTheFileAndRegister80ReadsRegister0) {
  openBoard();
  zebOutp(kIndex, 0x00);
  zebOutp(kData, 0x21);
  zebOutp(kIndex, 0x91);
  zebOutp(kData, 0x4F);
  EXPECT_EQ(in(kData), 0x4F);
  zebOutp(kIndex, 0x80);
  EXPECT_EQ(in(kData), 0x21);
  Json saved = savedBoard()["registers"];
  EXPECT_EQ(saved[0], 0x21);
  EXPECT_EQ(saved[0x91], 0x4F);
}

// The readback key changes only what index 0x80 reads; register 0 itself still reads 0x21.
TEST_F(SerialBoardTest, ReadbackValueStandsInForRegister80) {
  openBoard({{"readback", 0x99}});
  zebOutp(kIndex, 0x00);
  zebOutp(kData, 0x21);
  zebOutp(kIndex, 0x80);
  EXPECT_EQ(in(kData), 0x99);
  zebOutp(kIndex, 0x00);
  EXPECT_EQ(in(kData), 0x21);
}

// A command with bit 7 set writes the latch to the EEPROM byte given by the low bits (0x83: byte
// 3). The file holds the byte at once, while busy lasts 5 ms of virtual time: still set after 4
// ms, clear at 5 ms.
TEST_F(SerialBoardTest, EepromWriteIsBusyForItsTimeOnTheVirtualClock) {
  openBoard({{"eeprom_write_ms", 5}});
  zebOutp(kLatch, 0xA7);
  zebOutp(kCommand, 0x80 + 3);
  EXPECT_EQ(savedBoard()["eeprom"][3], 0xA7) << "kept at once";
  EXPECT_TRUE(busy());
  zebSleep(4);
  EXPECT_TRUE(busy());
  zebSleep(1);
  EXPECT_FALSE(busy());
  EXPECT_EQ(in(kCommand), 0x00) << "status bits other than busy";
}

// A command without bit 7 reads the byte into the latch: address 31 gives 0x40 + 31 once the 100
// ms have passed.
TEST_F(SerialBoardTest, EepromReadLoadsTheLatchAndIsBusyForItsTime) {
  openBoard({{"eeprom_read_ms", 100}});
  zebOutp(kCommand, 31);
  EXPECT_TRUE(busy());
  zebSleep(99);
  EXPECT_TRUE(busy());
  zebSleep(1);
  EXPECT_FALSE(busy());
  EXPECT_EQ(in(kLatch), 0x40 + 31);
}

// Only two bytes are listed: address 1 reads the second byte, 2, and address 2, past the list,
// reads 0xFF.
TEST_F(SerialBoardTest, MissingEepromBytesReadErased) {
  open(boardsFile(Json::array({{{"kind", "serial"}, {"base", kBase}, {"eeprom", {1, 2}}}})));
  zebOutp(kCommand, 1);
  EXPECT_EQ(in(kLatch), 2);
  zebOutp(kCommand, 2);
  EXPECT_EQ(in(kLatch), 0xFF);
}

// Addresses 40 and 32 are past the 32 bytes. Neither starts busy, the latch keeps 0x11 and the
// file stays unchanged.
TEST_F(SerialBoardTest, CommandsPastThe32BytesAreIgnored) {
  openBoard();
  zebOutp(kLatch, 0x11);
  std::string before = readText(sim_.boardsPath());
  zebOutp(kCommand, 0x80 + 40);
  EXPECT_FALSE(busy());
  zebOutp(kCommand, 32);
  EXPECT_FALSE(busy());
  EXPECT_EQ(in(kLatch), 0x11);
  EXPECT_EQ(readText(sim_.boardsPath()), before);
}

// key names the board setting that limits the commands answered; writes chooses between driving
// write and read commands.
struct AnswerLimitCase {
  const char *key;
  bool writes;
};

// Lets gtest show each case by its key.
void PrintTo(const AnswerLimitCase &c, std::ostream *os) {
  *os << c.key;
}

class AnswerLimitTest : public SerialBoardTest,
                        public testing::WithParamInterface<AnswerLimitCase> {};

// With a limit of 2, commands 0 and 1 complete within 1 ms. The third stays busy even after 100000
// ms: a write leaves the latch at 2 and EEPROM byte 2 at its default 0x42, and a read leaves the
// zeroed latch at 0.
TEST_P(AnswerLimitTest, BoardHangsBusyAfterTheLastAnsweredCommand) {
  const AnswerLimitCase &c = GetParam();
  openBoard({{c.key, 2}, {"eeprom_write_ms", 1}, {"eeprom_read_ms", 1}});
  auto command = [&](int address) {
    if (c.writes) {
      zebOutp(kLatch, static_cast<uint8_t>(address));
      zebOutp(kCommand, static_cast<uint8_t>(0x80 + address));
    } else {
      zebOutp(kLatch, 0);
      zebOutp(kCommand, static_cast<uint8_t>(address));
    }
  };
  for (int address : {0, 1}) {
    command(address);
    zebSleep(1);
    EXPECT_FALSE(busy()) << "command " << address;
    EXPECT_EQ(in(kLatch), c.writes ? address : 0x40 + address);
  }
  command(2);
  zebSleep(100000);
  EXPECT_TRUE(busy()) << "busy for ever";
  EXPECT_EQ(in(kLatch), c.writes ? 2 : 0) << "the command was not carried out";
  EXPECT_EQ(savedBoard()["eeprom"][2], 0x42);
}

INSTANTIATE_TEST_SUITE_P(ReadsAndWrites, AnswerLimitTest,
                         testing::Values(AnswerLimitCase{"answer_reads", false},
                                         AnswerLimitCase{"answer_writes", true}),
                         [](const auto &info) { return std::string(info.param.key); });

// On the real clock a 0 ms write is over by the next status read, with no zebSleep in between.
TEST_F(SerialBoardTest, RealClockBusyEndsByItself) {
  Json board = {{"kind", "serial"}, {"base", kBase}, {"eeprom_write_ms", 0}};
  open(boardsFile(Json::array({board}), "real"));
  zebOutp(kLatch, 1);
  zebOutp(kCommand, 0x80);
  EXPECT_FALSE(busy());
}

}  // namespace
}  // namespace zebud::test
