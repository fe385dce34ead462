// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening boards by type and base, and the analog and data-acquisition
// boards' operations by handle.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::readText;
using testsupport::SimTest;

// Four boards: a serial one at 0x300 with no type, analog boards at 0x340 and 0x380, and a daq
// board at 0x280. The 0x380 board's init_status 9 is the status opening it returns. The
// OpenBoardTest cases are written against this layout.
Json rackOfBoards() {
  Json varnel = {{"kind", "analog"}, {"type", 15}, {"base", 0x340}};
  Json mobrey = {{"kind", "analog"}, {"type", 12}, {"base", 0x380}, {"init_status", 9}};
  Json daq = {{"kind", "daq"}, {"type", 19}, {"base", 0x280}};
  Json serial = {{"kind", "serial"}, {"base", 0x300}};
  return boardsFile(Json::array({serial, varnel, mobrey, daq}));
}

// One attempt to open a board: the type and base handed to zebInitBoard against rackOfBoards, and
// the status it must return.
struct OpenCase {
  uint8_t type;
  uint16_t base;
  int expected;
};

// gtest prints a failing parameter with this. The base is printed in hex so it can be matched
// against the boards file.
void PrintTo(const OpenCase &c, std::ostream *os) {
  *os << "type " << int(c.type) << " at " << std::hex << c.base;
}

class OpenBoardTest : public SimTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenBoardTest, TypeMustSitAtTheBase) {
  const OpenCase &c = GetParam();
  open(rackOfBoards());
  BoardConfigBlock block = blockAt(c.base);
  // The handle is seeded with 77, so a failed open is seen to write 0 rather than leave the handle
  // alone. A successful open is the session's first, so it gets handle 1.
  BoardHandle handle = 77;
  EXPECT_EQ(zebInitBoard(c.type, &block, &handle), c.expected);
  if (c.expected == ZEB_OK) {
    EXPECT_EQ(handle, 1);
  } else {
    EXPECT_EQ(handle, 0);
  }
}

// The ports type opens at any base, even one with no board, while the other types need a board
// entry of matching type at that exact base.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenBoardTest,
    testing::Values(OpenCase{ZEB_BOARD_VARNEL, 0x340, ZEB_OK},
                    OpenCase{ZEB_BOARD_HALDEN, 0x280, ZEB_OK},
                    OpenCase{ZEB_BOARD_PORTS, 0x300, ZEB_OK},
                    OpenCase{ZEB_BOARD_PORTS, 0x123, ZEB_OK},              // no board needed
                    OpenCase{ZEB_BOARD_MOBREY, 0x380, 9},                  // its init_status
                    OpenCase{ZEB_BOARD_VARNEL, 0x360, ZEB_ERR_NO_BOARD},   // wrong base
                    OpenCase{ZEB_BOARD_KESTRIN, 0x340, ZEB_ERR_NO_BOARD},  // wrong type
                    OpenCase{0, 0x300, ZEB_ERR_NO_BOARD}),  // the serial board has no type
    [](const auto &info) {
      char name[32];
      // A type of 15 at base 0x340 gives "Type15At340", at most 13 characters. No two cases share
      // a type and base, so the names stay unique, as gtest requires.
      std::snprintf(name, sizeof name, "Type%dAt%x", info.param.type, info.param.base);
      return std::string(name);
    });  // the serial board has no type

class HandleTest : public SimTest {};

// Both opens use the same block. Handles are handed out in order from 1, and a freed handle is
// refused for every later call, including a second free. Handle 3, the next unused one, is refused
// like 0 and 0xFFFF.
TEST_F(HandleTest, HandlesCountFromOneAndFreedOnesAreRefused) {
  open(rackOfBoards());
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle first = 0, second = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &first), ZEB_OK);
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_PORTS, &block, &second), ZEB_OK);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(second, 0, &value), ZEB_ERR_UNSUPPORTED) << "no EEPROM behind ports";
  EXPECT_EQ(zebFreeBoard(first), ZEB_OK);
  EXPECT_EQ(zebGetEEPROM(first, 0, &value), ZEB_ERR_HANDLE);
  EXPECT_EQ(zebFreeBoard(first), ZEB_ERR_HANDLE);
  for (BoardHandle unknown : {0, 3, 0xFFFF}) {
    EXPECT_EQ(zebGetEEPROM(unknown, 0, &value), ZEB_ERR_HANDLE) << unknown;
  }
}

class AnalogBoardTest : public SimTest {
 protected:
  // The eeprom array gives the board's first bytes. Addresses past its end read back as 0xFF.
  BoardHandle openVarnel(Json eeprom) {
    Json varnel = {{"kind", "analog"}, {"type", 15}, {"base", 0x340}, {"eeprom", eeprom}};
    open(boardsFile(Json::array({varnel})));
    BoardConfigBlock block = blockAt(0x340);
    BoardHandle handle = 0;
    EXPECT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
    return handle;
  }
};

TEST_F(AnalogBoardTest, EepromBytesReadAndWriteByHandleAcrossAll128) {
  BoardHandle handle = openVarnel({0x10, 0x20});
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(handle, 1, &value), ZEB_OK);
  EXPECT_EQ(value, 0x20);
  EXPECT_EQ(zebGetEEPROM(handle, 127, &value), ZEB_OK);
  EXPECT_EQ(value, 0xFF) << "missing bytes read erased";
  EXPECT_EQ(zebSetEEPROM(handle, 127, 0x5C), ZEB_OK);
  EXPECT_EQ(zebGetEEPROM(handle, 127, &value), ZEB_OK);
  EXPECT_EQ(value, 0x5C);
  // The write reaches the boards file the simulation keeps, not only the library's state.
  EXPECT_EQ(sim_.boards()["boards"][0]["eeprom"][127], 0x5C);
}

TEST_F(AnalogBoardTest, AddressesPast127AreRefused) {
  BoardHandle handle = openVarnel({0x10});
  std::string before = readText(sim_.boardsPath());
  // Both ends are checked: 128 is the first address past the 128 bytes, and 0xFFFF is the largest
  // uint16_t.
  for (uint16_t address : {128, 0x1000, 0xFFFF}) {
    uint8_t value = 0;
    EXPECT_EQ(zebGetEEPROM(handle, address, &value), ZEB_ERR_ARGUMENT) << address;
    // A refused read still writes 0xFF into the caller's byte, so the 0 it started with does not
    // survive.
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(zebSetEEPROM(handle, address, 1), ZEB_ERR_ARGUMENT) << address;
  }
  // The boards file is compared byte for byte, so a refused write cannot have saved anything.
  EXPECT_EQ(readText(sim_.boardsPath()), before);
}

// The stuck cell answers a write with ZEB_OK but keeps its old byte, both in reads and in the
// saved file.
TEST_F(AnalogBoardTest, StuckCellAnswersAWriteAsDoneAndKeepsItsByte) {
  Json varnel = {{"kind", "analog"},
                 {"type", 15},
                 {"base", 0x340},
                 {"eeprom", {0x10, 0x20, 0x30}},
                 {"eeprom_stuck", {1}}};
  open(boardsFile(Json::array({varnel})));
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(handle, 1, 0x99), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(handle, 2, 0x77), ZEB_OK);
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(handle, 1, &value), ZEB_OK);
  EXPECT_EQ(value, 0x20) << "the stuck cell keeps its byte";
  EXPECT_EQ(zebGetEEPROM(handle, 2, &value), ZEB_OK);
  EXPECT_EQ(value, 0x77) << "its neighbour takes the write";
  EXPECT_EQ(sim_.boards()["boards"][0]["eeprom"], Json({0x10, 0x20, 0x77}));
  EXPECT_EQ(sim_.boards()["boards"][0]["eeprom_stuck"], Json({1}));
}

class DaqBoardTest : public SimTest {
 protected:
  BoardHandle openDaq(Json extra) {
    Json daq = {{"kind", "daq"}, {"type", 19}, {"base", 0x280}};
    // Keys in extra replace the defaults in the daq entry, so a test can override type or base as
    // well as add settings.
    daq.update(extra);
    open(boardsFile(Json::array({daq})));
    BoardConfigBlock block = blockAt(0x280);
    BoardHandle handle = 0;
    EXPECT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle), ZEB_OK);
    return handle;
  }
  // The buffer always has 16 entries prefilled with 0x1234, whatever the range. Only the
  // high-low+1 scanned channels are returned, so the entries past them are not checked.
  std::vector<int16_t> scan(BoardHandle handle, uint8_t low, uint8_t high) {
    ADScanRecord record{low, high, {}};
    std::vector<int16_t> samples(16, 0x1234);
    EXPECT_EQ(zebADScan(handle, &record, samples.data()), ZEB_OK);
    samples.resize(high - low + 1u);
    return samples;
  }
  // The daq entry as read back from the boards file, which shows what the library saved.
  Json saved() { return sim_.boards()["boards"][0]; }
};

TEST_F(DaqBoardTest, ConstantSamplesComeLowChannelFirst) {
  BoardHandle handle =
      openDaq({{"ad", {0, 100, -100, 32767, -32768, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}});
  EXPECT_EQ(scan(handle, 2, 5), (std::vector<int16_t>{-100, 32767, -32768, 5}));
  EXPECT_EQ(scan(handle, 15, 15), (std::vector<int16_t>{15}));
  EXPECT_EQ(scan(handle, 0, 15).size(), 16u);
}

// With one ad value given, channels 1 and 2 have no entry and read 0.
TEST_F(DaqBoardTest, MissingChannelsReadZero) {
  BoardHandle handle = openDaq({{"ad", {7}}});
  EXPECT_EQ(scan(handle, 0, 2), (std::vector<int16_t>{7, 0, 0}));
}

TEST_F(DaqBoardTest, ScanRangesOutsideTheSixteenChannelsAreRefused) {
  BoardHandle handle = openDaq(Json::object());
  int16_t samples[17];
  // Ranges where low is above high, or high is past channel 15, are refused. The 17-entry buffer
  // could hold a 0..16 scan, so a wrongly accepted call would not overrun it.
  for (ADScanRecord record : {ADScanRecord{3, 2, {}}, ADScanRecord{0, 16, {}}}) {
    EXPECT_EQ(zebADScan(handle, &record, samples), ZEB_ERR_ARGUMENT)
        << int(record.lowChannel) << ".." << int(record.highChannel);
  }
}

TEST_F(DaqBoardTest, WiredChannelFollowsItsDaOutput) {
  // An ad entry of the form {"da": n} makes that input read D/A output n.
  BoardHandle handle = openDaq({{"ad", {{{"da", 1}}, {{"da", 3}}}}});
  int32_t codes[16] = {0, 4095, 0, 0};
  DAScanRecord record{{0, 1, 0, 1}, codes};
  EXPECT_EQ(scan(handle, 0, 1), (std::vector<int16_t>{0, 0})) << "codes start mid-scale";
  ASSERT_EQ(zebDAConvertScan(handle, &record), ZEB_OK);
  // One code step is 8 sample steps with mid-scale at 0. Channel 0 follows output 1: (4095-2048)*8
  // = 16376. Channel 1 follows output 3: (0-2048)*8 = -16384.
  EXPECT_EQ(scan(handle, 0, 1), (std::vector<int16_t>{(4095 - 2048) * 8, -2048 * 8}));
  // Outputs 0 and 2 are not enabled and keep the mid-scale 2048 they started with.
  EXPECT_EQ(saved()["da"], Json({2048, 4095, 2048, 0}));
}

TEST_F(DaqBoardTest, DaCodesAreClampedToTwelveBits) {
  BoardHandle handle = openDaq({{"ad", {{{"da", 0}}, {{"da", 1}}}}});
  int32_t codes[16] = {5000, -7};
  DAScanRecord record{{1, 1}, codes};
  ASSERT_EQ(zebDAConvertScan(handle, &record), ZEB_OK);
  // 5000 is clamped to 4095 and -7 to 0. Outputs 2 and 3 are not enabled and stay at 2048.
  EXPECT_EQ(saved()["da"], Json({4095, 0, 2048, 2048}));
}

TEST_F(DaqBoardTest, EnablingAChannelPastThreeChangesNothing) {
  BoardHandle handle = openDaq(Json::object());
  std::string before = readText(sim_.boardsPath());
  int32_t codes[16] = {100, 100, 100, 100, 100};
  DAScanRecord record{{1, 1, 1, 1, 1}, codes};
  // Any enabled channel past three refuses the whole call, and the file shows that outputs 0 to 3
  // were not written either.
  EXPECT_EQ(zebDAConvertScan(handle, &record), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(readText(sim_.boardsPath()), before);
  record.enable[4] = 0;
  EXPECT_EQ(zebDAConvertScan(handle, &record), ZEB_OK);
}

TEST_F(DaqBoardTest, LoopbackInputFollowsTheOutputPort) {
  // With "loopback", input port 1 reads whatever was last written to output port 0. Port 0 also
  // reads back its own output.
  BoardHandle handle = openDaq({{"dio_in", "loopback"}});
  uint8_t config = 0;
  ASSERT_EQ(zebDIOSetConfig(handle, &config), ZEB_OK);
  ASSERT_EQ(zebDIOOutputByte(handle, 0, 0xA5), ZEB_OK);
  EXPECT_EQ(zebDIOOutputByte(handle, 1, 0x11), ZEB_OK) << "output on the input port is ignored";
  uint8_t in = 0, out = 0;
  EXPECT_EQ(zebDIOInputByte(handle, 1, &in), ZEB_OK);
  EXPECT_EQ(zebDIOInputByte(handle, 0, &out), ZEB_OK);
  EXPECT_EQ(in, 0xA5);
  EXPECT_EQ(out, 0xA5);
  // Only the port 0 byte is saved; the 0x11 written to port 1 left no trace.
  EXPECT_EQ(saved()["dio_out"], 0xA5);
}

TEST_F(DaqBoardTest, ConstantInputIgnoresTheOutputAndBadPortsAreRefused) {
  BoardHandle handle = openDaq({{"dio_in", 0x3C}});
  ASSERT_EQ(zebDIOOutputByte(handle, 0, 0xA5), ZEB_OK);
  uint8_t in = 0;
  EXPECT_EQ(zebDIOInputByte(handle, 1, &in), ZEB_OK);
  EXPECT_EQ(in, 0x3C);
  EXPECT_EQ(zebDIOInputByte(handle, 2, &in), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebDIOOutputByte(handle, 2, 1), ZEB_ERR_ARGUMENT);
}

TEST_F(DaqBoardTest, WavesStartAtTheirOffsetRisingAndSquareStartsHigh) {
  // A day-long period keeps the waves at their starting point for the test.
  auto wave = [](const char *shape) {
    return Json{{"wave", shape}, {"amplitude", 1000}, {"period_ms", 86400000}, {"offset", 5}};
  };
  BoardHandle handle = openDaq({{"ad", {wave("sine"), wave("triangle"), wave("square")}}});
  // At time zero the sine and the triangle sit at the offset, 5, and the square starts at offset
  // plus amplitude, 1005.
  EXPECT_EQ(scan(handle, 0, 2), (std::vector<int16_t>{5, 5, 1005}));
}

TEST_F(DaqBoardTest, EveryNthScanFailsWithZerosWhenTheBoardIsToldTo) {
  for (const int every : {1, 2, 3}) {
    SCOPED_TRACE(every);
    BoardHandle handle = openDaq({{"ad", {100, -200}}, {"ad_fail_every", every}});
    ADScanRecord record{0, 1, {}};
    for (int n = 1; n <= 9; ++n) {
      int16_t samples[2] = {0x1234, 0x1234};
      // Scans n, 2n, 3n and so on fail with ZEB_ERR_IO and zeroed samples. With every = 1 each
      // scan fails.
      const bool fails = n % every == 0;
      ASSERT_EQ(zebADScan(handle, &record, samples), fails ? ZEB_ERR_IO : ZEB_OK) << "scan " << n;
      EXPECT_EQ(samples[0], fails ? 0 : 100) << "scan " << n;
      EXPECT_EQ(samples[1], fails ? 0 : -200) << "scan " << n;
    }
    // Closing the library lets the next openDaq start a fresh session, so each value of every
    // counts from its first scan.
    zebFree();
  }
}

TEST_F(DaqBoardTest, ScansArePacedToTheSampleRate) {
  // 1000 scans of 16 channels at 160000 samples/s take 0.1 s; only a lower
  // bound is checked, which a slow machine cannot break.
  BoardHandle handle = openDaq({{"ad_rate", 160000}});
  ADScanRecord record{0, 15, {}};
  int16_t samples[16];
  auto start = std::chrono::steady_clock::now();
  // The ad_rate of 160000 samples/s over 16 channels gives 10000 scans/s, so 1000 scans cannot
  // take less than 0.1 s. The check allows 0.09 s.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(zebADScan(handle, &record, samples), ZEB_OK);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed.count(), 0.09);
  RecordProperty("seconds_for_1000_scans", std::to_string(elapsed.count()));
  std::printf("1000 scans of 16 channels at 160000/s: %.4f s (nominal 0.1000 s)\n",
              elapsed.count());
}

// Whether thread tid of this process is asleep in a timed wait (the paced
// scan's), as /proc tells: the system call it is in.
bool inTimedSleep(pid_t tid) {
  // The first field of the /proc syscall file is the number of the system call the thread is
  // blocked in. A thread not in a system call, or a file that cannot be read, matches neither
  // sleep call.
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// The library skips its lock while the process has one thread; once there
// is a second, a call must wait for another thread's call to end. Here that
// call is a scan whose conversions take 1 s from the scan before it, so a
// call made meanwhile may not return before that second is up.
TEST_F(DaqBoardTest, ACallFromASecondThreadWaitsForAScanInProgress) {
  using Clock = std::chrono::steady_clock;
  // At 16 samples/s a 16-channel scan takes 1 s. The first scan sets the pace, and the scanner's
  // scan then sleeps until one second after it.
  BoardHandle handle = openDaq({{"ad_rate", 16}});
  ASSERT_EQ(scan(handle, 0, 15).size(), 16u);  // sets the pace; this one does not wait
  const Clock::time_point paced = Clock::now();
  std::atomic<pid_t> scanning{0};
  std::thread scanner([&] {
    scanning = ::gettid();
    scan(handle, 0, 15);
  });
  // The scanner is inside the library once it sleeps out the conversions.
  while (scanning == 0 || !inTimedSleep(scanning)) {
    // The 900 ms bound makes a scan that never sleeps fail here instead of spinning forever.
    ASSERT_LT(Clock::now() - paced, std::chrono::milliseconds(900))
        << "the scan never got to its wait";
    std::this_thread::yield();
  }
  uint8_t in = 0;
  // This call starts while the scanner sleeps inside the library. It can only return once the scan
  // ends, about 1 s after paced, so a result under 0.95 s means it did not wait.
  EXPECT_EQ(zebDIOInputByte(handle, 1, &in), ZEB_OK);
  std::chrono::duration<double> returned = Clock::now() - paced;
  scanner.join();
  EXPECT_GE(returned.count(), 0.95) << "a call ran while another thread's scan was in the library";
}

// A handle to an analog board is refused by each daq operation with ZEB_ERR_UNSUPPORTED, not
// ZEB_ERR_HANDLE.
TEST_F(DaqBoardTest, OperationsNeedADaqHandle) {
  Json varnel = {{"kind", "analog"}, {"type", 15}, {"base", 0x340}};
  open(boardsFile(Json::array({varnel})));
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  ADScanRecord record{0, 0, {}};
  int16_t sample;
  uint8_t byte = 0;
  EXPECT_EQ(zebADScan(handle, &record, &sample), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebDIOSetConfig(handle, &byte), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebDIOOutputByte(handle, 0, 1), ZEB_ERR_UNSUPPORTED);
}

}  // namespace
}  // namespace zebud::test
