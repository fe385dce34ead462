// SPDX-License-Identifier: GPL-2.0-or-later
// Board access against the simulated serial board of the driver library:
// the EEPROM handshake with its polling budgets, the operations built on it,
// and what they write to the board, checked in the library's trace.
#include <gtest/gtest.h>
#include <zebud.h>

#include <sstream>
#include <string>
#include <vector>

#include "scripted_state.h"
#include "support/case_names.h"
#include "support/sim_test.h"

namespace portwise {
namespace {

using testing::describe;
using testing::sampleImage;
using testing::ScriptedState;
using testsupport::boardsFile;
using testsupport::ByWhat;
using testsupport::Json;
using testsupport::PrintTo;
using testsupport::serialBoard;
using testsupport::SimSession;

// The board's EEPROM holding ports at 0x3f8, 0x2f8, 0x3e8, 0x2e8, 0x100,
// 0x108, 0 and 0x7f8, interrupts 4 3 5 7 10 11 0 255 and protocols
// 0 1 3 0 3 3 0 1.
std::vector<int> sampleEeprom() {
  // Bytes 0 to 7 hold each port's address divided by 8 (0x7f times 8 is 0x3f8), bytes 8 to 15 the
  // interrupts and bytes 16 and 17 the protocols, the layout the load test reads in and the save
  // test expects back.
  std::vector<int> bytes = {0x7f, 0x5f, 0x7d, 0x5d, 0x20, 0x21, 0x00, 0xff, 4,
                            3,    5,    7,    10,   11,   0,    255,  0x34, 0x4F};
  // Bytes 18 to 31 are padded with 0xFF; no operation here reads them, and the save test checks
  // they keep their old value.
  bytes.resize(32, 0xFF);
  return bytes;
}

// An image that differs from the board everywhere, so untouched fields show.
BoardImage earlierImage() {
  // Its base equals the simulated board's 0x300, so load and show use it without a prompt, and
  // protocol 2 is in none of the sample's ports, so an untouched protocol shows too.
  BoardImage image;
  image.base = 0x300;
  for (int n = 0; n < kPortCount; ++n) image.ports[n] = {0x500 + 8 * n, 20 + n, 2};
  return image;
}

// Lower-case hex with a 0x prefix and no padding, as the trace writes it: 0x4F becomes 0x4f and 0
// becomes 0x0.
std::string hex(unsigned value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}
// Builds the trace line for a byte written to a port, e.g. outp(0x304, 17) is zebOutp 0x304 0x11.
std::string outp(unsigned port, unsigned value) {
  return "zebOutp " + hex(port) + " " + hex(value);
}
std::string inp(unsigned port, unsigned value) {
  return "zebInp " + hex(port) + " " + hex(value);
}

class SerialBoard : public testsupport::SimTest {
 protected:
  // With tracing on, the simulator records each port read, port write and sleep, which portTrace
  // filters and the tests compare line by line.
  SerialBoard() : SimTest(SimSession::Trace::kOn) {}

  // Puts one serial board at 0x300 on a virtual clock and opens the library.
  void start(const Json &extra = Json::object(), std::vector<int> eeprom = sampleEeprom()) {
    Json keys = {{"eeprom", eeprom}};
    // Keys from extra replace the defaults, so a case can change the EEPROM timings or answer
    // counts while keeping the sample contents.
    keys.update(extra);
    open(boardsFile(Json::array({serialBoard(0x300, keys)})));
    // Drops what opening the library traced, so each test sees only the I/O its own operation
    // causes.
    sim_.clearTrace();
  }

  // The port I/O the program did since the last clearTrace().
  std::vector<std::string> portTrace() const {
    std::vector<std::string> lines;
    // Every other kind of trace line is left out, so expectations list the handshake alone.
    for (const std::string &line : sim_.traceLines()) {
      if (line.starts_with("zebInp ") || line.starts_with("zebOutp ") ||
          line.starts_with("zebSleep ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  Json board() const { return sim_.board(); }
};

// Status reads while busy, each followed by a sleep, then the last status.
std::vector<std::string> polling(int sleeps, int sleepMs, bool busyAtTheEnd) {
  std::vector<std::string> lines;
  for (int i = 0; i < sleeps; ++i) {
    // The status port is base + 4 and 0x80 there means busy; e.g. polling(2, 100, false) gives
    // busy, sleep 100, busy, sleep 100, then a read of 0.
    lines.push_back(inp(0x304, 0x80));
    lines.push_back("zebSleep " + std::to_string(sleepMs));
  }
  // A status read follows the last sleep even when the budget is spent.
  lines.push_back(inp(0x304, busyAtTheEnd ? 0x80 : 0));
  return lines;
}

// The board keys to apply, whether the call should succeed, how many sleeps the poll takes and
// whether the last status read still shows busy.
struct BudgetCase {
  const char *what;
  Json board;
  bool ok;
  int sleeps;
  bool busyAtTheEnd;
};

class ReadBudget : public SerialBoard, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(ReadBudget, ReadEepromBytePollsEvery100MsForAtMost2s) {
  const BudgetCase &c = GetParam();
  start(c.board);
  ScriptedState session;
  session.state.image.base = 0x300;
  std::uint8_t value = 0x55;
  // The command is the EEPROM address itself written to base + 4; after the poll the data comes
  // from base + 5, here byte 17, 0x4F.
  EXPECT_EQ(readEepromByte(session.state.image.base, 17, value), c.ok);
  // A failed read leaves the caller's byte as it was, so the 0x55 placed before shows through.
  EXPECT_EQ(value, c.ok ? 0x4F : 0x55);
  std::vector<std::string> expected = {outp(0x304, 17)};
  for (const std::string &line : polling(c.sleeps, 100, c.busyAtTheEnd)) expected.push_back(line);
  if (c.ok) expected.push_back(inp(0x305, 0x4F));
  EXPECT_EQ(portTrace(), expected);
  // The low-level read prints nothing, not even on a timeout; the messages come from the
  // operations built on it.
  EXPECT_EQ(session.output(), "");
}

// At 100 ms a sleep, 2 s is 20 sleeps: a board busy for 250 ms is still busy at 0, 100 and 200 ms
// and idle at 300, after 3 sleeps; 1900 ms gives 19 sleeps and an idle 20th read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBudget,
    ::testing::Values(
        BudgetCase{"idle at once", {{"eeprom_read_ms", 0}}, true, 0, false},
        BudgetCase{"busy 250 ms", {{"eeprom_read_ms", 250}}, true, 3, false},
        BudgetCase{"idle after 19 sleeps", {{"eeprom_read_ms", 1900}}, true, 19, false},
        // Idle only once the budget is spent: still a timeout.
        BudgetCase{"idle after the 20th sleep", {{"eeprom_read_ms", 1950}}, false, 20, false},
        BudgetCase{"never answers", {{"answer_reads", 0}}, false, 20, true}),
    ByWhat());

class WriteBudget : public SerialBoard, public ::testing::WithParamInterface<BudgetCase> {};

// The data goes to base + 5 first, then the command to base + 4 as the address with 0x80 set, 0x83
// for byte 3, and the poll sleeps 1 ms at a time.
TEST_P(WriteBudget, WriteEepromBytePollsEveryMsForAtMost2s) {
  const BudgetCase &c = GetParam();
  start(c.board);
  ScriptedState session;
  session.state.image.base = 0x300;
  EXPECT_EQ(writeEepromByte(session.state.image.base, 3, 0x7f), c.ok);
  std::vector<std::string> expected = {outp(0x305, 0x7f), outp(0x304, 0x83)};
  for (const std::string &line : polling(c.sleeps, 1, c.busyAtTheEnd)) expected.push_back(line);
  EXPECT_EQ(portTrace(), expected);
  // A board that never answers did not take the byte.
  EXPECT_EQ(board()["eeprom"][3], c.busyAtTheEnd ? 0x5d : 0x7f);
}

// At 1 ms a sleep the 2 s budget is 2000 sleeps, so the usual 5 ms write shows 5 sleeps, and a
// board busy until the 2000th sleep fails although the next read is idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBudget,
    ::testing::Values(
        BudgetCase{"idle at once", {{"eeprom_write_ms", 0}}, true, 0, false},
        BudgetCase{"the usual 5 ms", {{"eeprom_write_ms", 5}}, true, 5, false},
        BudgetCase{"idle after 1999 sleeps", {{"eeprom_write_ms", 1999}}, true, 1999, false},
        BudgetCase{"idle after the 2000th sleep", {{"eeprom_write_ms", 2000}}, false, 2000, false},
        BudgetCase{"never answers", {{"answer_writes", 0}}, false, 2000, true}),
    ByWhat());

TEST_F(SerialBoard, LoadFromEepromReadsProtocolsFirstThenEachPort) {
  start();
  // Base 0 means none is set, so the operation asks for one and takes the answer 300 as 0x300.
  ScriptedState session("300\n");  // no base yet: it is asked for
  session.state.image = earlierImage();
  session.state.image.base = 0;
  // Every field of earlierImage is overwritten, so the result must equal the sample exactly, with
  // loaded set.
  EXPECT_TRUE(loadFromEeprom(session.state));
  BoardImage expected = sampleImage();
  expected.loaded = true;
  EXPECT_EQ(describe(session.state.image), describe(expected));
  // One dot per port read, eight in all, then Done.
  EXPECT_EQ(session.output(),
            "Enter Base Address in HEX: "
            "Reading configuration from EEPROM at base address 0x300........Done\n\n");
  std::vector<std::string> commands;
  for (const std::string &line : portTrace()) {
    // Keeps the command byte of each status-port write; the first 14 characters are the zebOutp
    // 0x304 prefix.
    if (line.starts_with("zebOutp 0x304 ")) commands.push_back(line.substr(14));
  }
  // Protocol bytes 16 and 17 come first, then each port's address byte n followed by its interrupt
  // byte 8 + n.
  EXPECT_EQ(commands, (std::vector<std::string>{"0x10", "0x11", "0x0", "0x8", "0x1", "0x9", "0x2",
                                                "0xa", "0x3", "0xb", "0x4", "0xc", "0x5", "0xd",
                                                "0x6", "0xe", "0x7", "0xf"}));
}

const char *const kReading = "Reading configuration from EEPROM at base address 0x300";
const char *const kReadError = "\nEEPROM read error:  read operation timed out.\n\n";

TEST_F(SerialBoard, LoadFromEepromTimingOutOnTheProtocolsChangesNothing) {
  // The board answers only byte 16, and the image stays as it was: a protocol byte read alone is
  // not stored.
  start({{"answer_reads", 1}});  // protocol byte 17 times out
  ScriptedState session;
  session.state.image = earlierImage();
  EXPECT_FALSE(loadFromEeprom(session.state));
  EXPECT_EQ(session.output(), std::string(kReading) + kReadError);
  EXPECT_EQ(describe(session.state.image), describe(earlierImage()));
}

TEST_F(SerialBoard, LoadFromEepromKeepsThePortsReadBeforeATimeout) {
  // Nine answered reads are bytes 16 and 17, the pairs of ports 0 to 2 and port 3's address; its
  // interrupt, byte 11, is the tenth and times out.
  start({{"answer_reads", 9}});  // port 3's interrupt times out
  ScriptedState session;
  session.state.image = earlierImage();
  EXPECT_FALSE(loadFromEeprom(session.state));
  // Three dots, one per port finished before the timeout.
  EXPECT_EQ(session.output(), std::string(kReading) + "..." + kReadError);
  BoardImage expected = earlierImage();
  // Ports 0 to 2 are stored whole, protocol included, while port 3 keeps its earlier interrupt and
  // protocol.
  for (int n = 0; n < 3; ++n) expected.ports[n] = sampleImage().ports[n];
  expected.ports[3].address = 0x5d;  // the raw byte, not yet times 8
  EXPECT_EQ(describe(session.state.image), describe(expected));
}

const char *const kShowHeader =
    "\nEEPROM config at 0x300:\nPort\tAddress\tInterrupt  SerialProto\n";
// Port 6, at address 0, still gets a row here; protocol 3 prints as RS485.
const char *const kShowRows[] = {
    " 0\t 0x3f8\t    4\t    RS232\n",  " 1\t 0x2f8\t    3\t    RS422\n",
    " 2\t 0x3e8\t    5\t    RS485\n",  " 3\t 0x2e8\t    7\t    RS232\n",
    " 4\t 0x100\t    10\t    RS485\n", " 5\t 0x108\t    11\t    RS485\n",
    " 6\t 0x0\t    0\t    RS232\n",    " 7\t 0x7f8\t    255\t    RS422\n",
};

// How many EEPROM reads the board answers before it hangs; -1: all of them.
class ShowAnswered : public SerialBoard, public ::testing::WithParamInterface<int> {};

TEST_P(ShowAnswered, ShowEepromListsTheRowsItGot) {
  const int answered = GetParam();
  // A negative parameter leaves the board answering every read.
  start(answered < 0 ? Json::object() : Json{{"answer_reads", answered}});
  ScriptedState session;
  session.state.image = earlierImage();
  showEeprom(session.state);
  std::string expected = kShowHeader;
  // Two protocol reads come before any row and each row takes two reads: 6 answered reads give (6
  // - 2) / 2 = 2 rows, 1 gives none.
  const int rows = answered < 0 ? kPortCount : answered < 2 ? 0 : (answered - 2) / 2;
  for (int n = 0; n < rows; ++n) expected += kShowRows[n];
  if (answered >= 0) expected += "\nEEPROM read error:  read operation timed out.\n\n";
  EXPECT_EQ(session.output(), expected);
  // Showing leaves the image in memory as it was, whether it completes or times out.
  EXPECT_EQ(describe(session.state.image), describe(earlierImage()));
}

INSTANTIATE_TEST_SUITE_P(Reads, ShowAnswered, ::testing::Values(-1, 6, 1), [](const auto &info) {
  return info.param < 0 ? std::string("AllAnswered") : "Answered" + std::to_string(info.param);
});

TEST_F(SerialBoard, SaveToEepromWritesAllEighteenBytes) {
  // A board filled with 0xEE shows which bytes the save writes.
  start(Json::object(), std::vector<int>(32, 0xEE));
  ScriptedState session;
  session.state.image = sampleImage();
  session.state.image.loaded = true;
  session.state.image.ports[6].interrupt = 9;      // an unused port's interrupt is still written
  session.state.image.ports[2].address = 0x3ef;    // stored without its low three bits
  session.state.image.ports[3].interrupt = 0x105;  // cut to a byte
  EXPECT_TRUE(saveToEeprom(session.state));
  // Eight dots, one per port written.
  EXPECT_EQ(session.output(), "Writing configuration to EEPROM........Done\n\n");
  std::vector<int> expected = sampleEeprom();
  // Byte 14 is port 6's interrupt and byte 11 is port 3's 0x105 cut to 0x05; port 2's 0x3ef
  // shifted right by three is 0x7d, the sample's own byte.
  expected[14] = 9;
  expected[11] = 5;
  for (int i = 18; i < 32; ++i) expected[i] = 0xEE;
  EXPECT_EQ(board()["eeprom"].get<std::vector<int>>(), expected);
}

TEST_F(SerialBoard, SaveToEepromWithNothingLoadedLeavesTheBoardAlone) {
  start();
  ScriptedState session;
  session.state.image = sampleImage();
  // An image not marked loaded is refused before any port I/O, even with a base set.
  EXPECT_FALSE(saveToEeprom(session.state));
  EXPECT_EQ(session.output(), "No configuration in memory!\n");
  EXPECT_TRUE(portTrace().empty());
}

TEST_F(SerialBoard, SaveToEepromStopsAtTheFirstWriteTimeout) {
  start({{"answer_writes", 5}}, std::vector<int>(32, 0xEE));  // port 1's interrupt times out
  ScriptedState session;
  session.state.image = sampleImage();
  session.state.image.loaded = true;
  EXPECT_FALSE(saveToEeprom(session.state));
  EXPECT_EQ(
      session.output(),
      "Writing configuration to EEPROM.\nEEPROM write error:  write operation timed out.\n\n");
  const std::vector<int> eeprom = board()["eeprom"].get<std::vector<int>>();
  // Five writes got through, bytes 16 and 17 and ports 0 and 1's address; those stay written, and
  // nothing after the failing byte 9 is tried.
  EXPECT_EQ(eeprom[16], 0x34);
  EXPECT_EQ(eeprom[1], 0x5f);
  EXPECT_EQ(eeprom[9], 0xEE);
  EXPECT_EQ(eeprom[2], 0xEE);
}

TEST_F(SerialBoard, ProgramBoardWritesRegistersAndChecksTheReadBack) {
  start();
  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(programBoard(session.state));
  EXPECT_EQ(session.output(), "Reconfiguring board...Done\n\n");
  // Each register is written by putting its number at the base port and its value at base + 1;
  // registers 0x90 and 0x91 take the two protocol bytes first.
  std::vector<std::string> expected = {outp(0x300, 0x90), outp(0x301, 0x34), outp(0x300, 0x91),
                                       outp(0x301, 0x4F)};
  const int addressBytes[] = {0x7f, 0x5f, 0x7d, 0x5d, 0x20, 0x21, 0, 0xff};
  const int interrupts[] = {4, 3, 5, 7, 10, 11, 0, 255};
  for (int n = 0; n < kPortCount; ++n) {
    if (n == 6) continue;  // address 0: neither of its registers is written
    expected.push_back(outp(0x300, n));
    expected.push_back(outp(0x301, addressBytes[n]));
    // Register n takes the address byte and register 8 + n the interrupt, paired as in the EEPROM.
    expected.push_back(outp(0x300, 8 + n));
    expected.push_back(outp(0x301, interrupts[n]));
  }
  // The check selects 0x80 and reads base + 1, which must give back port 0's byte, 0x7f.
  expected.push_back(outp(0x300, 0x80));
  expected.push_back(inp(0x301, 0x7f));
  EXPECT_EQ(portTrace(), expected);
  const Json registers = board()["registers"];
  EXPECT_EQ(registers[0x90], 0x34);
  EXPECT_EQ(registers[0x91], 0x4F);
  EXPECT_EQ(registers[7], 0xff);
  EXPECT_EQ(registers[15], 255);
}

// Port 0's address, the board keys, and whether the operation should report Done.
struct ReadBackCase {
  const char *what;
  std::int32_t port0Address;
  Json board;
  bool done;
};

class ProgramReadBack : public SerialBoard, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ProgramReadBack, ProgramBoardSaysWhetherRegister0ReadsBackPort0) {
  const ReadBackCase &c = GetParam();
  start(c.board);
  ScriptedState session;
  session.state.image = sampleImage();
  session.state.image.ports[0].address = c.port0Address;
  EXPECT_EQ(programBoard(session.state), c.done);
  // A failed check still prints the progress line and ends it with FAILED instead of Done.
  EXPECT_EQ(session.output(),
            std::string("Reconfiguring board...") + (c.done ? "Done\n\n" : "FAILED\n\n"));
}

// A 256-register board with only register 0 preset, as an earlier programming would leave it.
std::vector<int> registersWith0At(int value) {
  std::vector<int> registers(256, 0);
  registers[0] = value;
  return registers;
}

// Done needs the read-back byte to stand for port 0's address exactly: 0x3fc and 0x800 have no
// byte that does, and for address 0, whose registers are skipped, register 0 must still read 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramReadBack,
    ::testing::Values(
        ReadBackCase{"matches", 0x3f8, Json::object(), true},
        ReadBackCase{"board reports something else", 0x3f8, {{"readback", 0x10}}, false},
        ReadBackCase{"address not a multiple of 8", 0x3fc, Json::object(), false},
        ReadBackCase{"address 0x800 does not fit a byte", 0x800, Json::object(), false},
        ReadBackCase{"address 0 compares with 0", 0, Json::object(), true},
        ReadBackCase{"address 0 but the board still holds an old one",
                     0,
                     {{"registers", registersWith0At(0x7f)}},
                     false}),
    ByWhat());

TEST_F(SerialBoard, ProgramBoardOfTheEmptyImageWritesOnlyTheProtocols) {
  start();
  ScriptedState session;
  session.state.image.base = 0x300;
  // With every address 0 only the two protocol registers are written, both 0, and the check passes
  // since register 0 reads 0.
  EXPECT_TRUE(programBoard(session.state));
  EXPECT_EQ(portTrace(),
            (std::vector<std::string>{outp(0x300, 0x90), outp(0x301, 0), outp(0x300, 0x91),
                                      outp(0x301, 0), outp(0x300, 0x80), inp(0x301, 0)}));
}

// With no base address the board's ports would be the PC's DMA controller
// at I/O ports 0 to 5: each operation refuses before touching any port, also
// after a base address prompt whose answer is 0 or does not scan.
struct NoBaseCase {
  const char *what;
  // The operation under test; each returns false when it refuses.
  bool (*operation)(State &);
  const char *script;
  // Whether the image is marked loaded, which save checks before the base.
  bool loaded;
  std::string output;
};

class WithoutABaseAddress : public SerialBoard, public ::testing::WithParamInterface<NoBaseCase> {};

TEST_P(WithoutABaseAddress, NothingTouchesTheBoard) {
  const NoBaseCase &c = GetParam();
  start();
  ScriptedState session(c.script);
  BoardImage before = earlierImage();
  before.base = 0;
  before.loaded = c.loaded;
  session.state.image = before;
  EXPECT_FALSE(c.operation(session.state));
  EXPECT_EQ(session.output(), c.output);
  EXPECT_EQ(describe(session.state.image), describe(before));
  // The prompt's answer is consumed without reaching the end of input.
  EXPECT_FALSE(session.state.inputEnded);
  EXPECT_EQ(portTrace(), std::vector<std::string>{});
  EXPECT_EQ(board()["eeprom"].get<std::vector<int>>(), sampleEeprom());
}

const std::string kAskBase = "Enter Base Address in HEX: ";
const std::string kNotRead = "No base address given: EEPROM not read\n\n";

// Load and show ask for the base, and 0 or text that does not scan count as none; save and program
// never ask, and save reports a missing load before a missing base.
INSTANTIATE_TEST_SUITE_P(
    Operations, WithoutABaseAddress,
    ::testing::Values(NoBaseCase{"load, answer does not scan", loadFromEeprom, "zz\n", false,
                                 kAskBase + kNotRead},
                      NoBaseCase{"load, answer 0, earlier load kept", loadFromEeprom, "0\n", true,
                                 kAskBase + kNotRead},
                      NoBaseCase{"show",
                                 [](State &s) {
                                   // showEeprom returns nothing, so the lambda adds false to fit
                                   // the operation's signature.
                                   showEeprom(s);
                                   return false;
                                 },
                                 "none\n", true, kAskBase + kNotRead},
                      NoBaseCase{"save", saveToEeprom, "", true,
                                 "No base address given: EEPROM not written\n\n"},
                      NoBaseCase{"save with nothing loaded", saveToEeprom, "", false,
                                 "No configuration in memory!\n"},
                      NoBaseCase{"program", programBoard, "", false,
                                 "No base address given: board not programmed\n\n"}),
    ByWhat());

struct SetserialCase {
  const char *what;
  std::int32_t first;
  const char *lines;
};

// Needs no simulated board: showSetserial only prints from the image.
class Setserial : public ::testing::TestWithParam<SetserialCase> {};

TEST_P(Setserial, OneLinePerPortInUseNumberedFromTheFirstTty) {
  ScriptedState session;
  session.state.image = sampleImage();
  // Port 6 has address 0 and is left out, yet still takes its number: the list jumps from ttyS9 to
  // ttyS11.
  showSetserial(session.state, GetParam().first);
  EXPECT_EQ(session.output(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    FirstTty, Setserial,
    ::testing::Values(SetserialCase{"after the four of the PC", 4,
                                    "setserial /dev/ttyS4 port 0x3f8 irq 4 uart 16550A\n"
                                    "setserial /dev/ttyS5 port 0x2f8 irq 3 uart 16550A\n"
                                    "setserial /dev/ttyS6 port 0x3e8 irq 5 uart 16550A\n"
                                    "setserial /dev/ttyS7 port 0x2e8 irq 7 uart 16550A\n"
                                    "setserial /dev/ttyS8 port 0x100 irq 10 uart 16550A\n"
                                    "setserial /dev/ttyS9 port 0x108 irq 11 uart 16550A\n"
                                    "setserial /dev/ttyS11 port 0x7f8 irq 255 uart 16550A\n"},
                      // The numbers go on past the top of int32 rather than wrapping.
                      SetserialCase{
                          "at the top of int32", INT32_MAX,
                          "setserial /dev/ttyS2147483647 port 0x3f8 irq 4 uart 16550A\n"
                          "setserial /dev/ttyS2147483648 port 0x2f8 irq 3 uart 16550A\n"
                          "setserial /dev/ttyS2147483649 port 0x3e8 irq 5 uart 16550A\n"
                          "setserial /dev/ttyS2147483650 port 0x2e8 irq 7 uart 16550A\n"
                          "setserial /dev/ttyS2147483651 port 0x100 irq 10 uart 16550A\n"
                          "setserial /dev/ttyS2147483652 port 0x108 irq 11 uart 16550A\n"
                          "setserial /dev/ttyS2147483654 port 0x7f8 irq 255 uart 16550A\n"}),
    ByWhat());

TEST(SetserialOfNoPorts, PrintsNothing) {
  ScriptedState empty;
  empty.state.image.ports[3].interrupt = 5;  // no address: still unused
  // A first number of 0 would start at ttyS0, but with no port in use no line is printed.
  showSetserial(empty.state, 0);
  EXPECT_EQ(empty.output(), "");
}

}  // namespace
}  // namespace portwise
