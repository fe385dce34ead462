// SPDX-License-Identifier: LGPL-2.1-or-later
// zebGetBoardInfo through the front: the record's size as the caller and
// the library know it, what a refused call leaves, its trace line, and the
// simulated Halden board's answer. The comedi backend's answers are in
// comedi_test.cpp, and the handle checks every entry point shares in
// backends_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::SimSession;
using testsupport::SimTest;

// A record as a later build of the library might define it: this one's
// fields, then one more.
struct LongerInfo {
  ZebBoardInfo known;
  uint64_t later;
};

class BoardInfoTest : public SimTest {
 protected:
  BoardInfoTest() : SimTest(SimSession::Trace::kOn) {}
  void SetUp() override {
    open(boardsFile(Json::array({{{"kind", "daq"}, {"base", 0x280}},
                                 {{"kind", "analog"}, {"type", 15}, {"base", 0x340}}})));
    BoardConfigBlock daq = blockAt(0x280), analog = blockAt(0x340);
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &daq, &daq_), ZEB_OK);
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &analog, &analog_), ZEB_OK);
    sim_.clearTrace();
  }
  void TearDown() override { zebFree(); }

  // A record of `size` bytes with every byte after size set to 0x5A.
  static ZebBoardInfo scribbled(uint32_t size) {
    ZebBoardInfo info;
    std::memset(&info, 0x5A, sizeof info);
    info.size = size;
    return info;
  }

  BoardHandle daq_ = 0;
  BoardHandle analog_ = 0;
};

TEST_F(BoardInfoTest, TheSimulatedHaldenBoardHasItsOwnChannelsAndPortsAndNoRange) {
  ZebBoardInfo info = scribbled(sizeof(ZebBoardInfo));
  ASSERT_EQ(zebGetBoardInfo(daq_, &info), ZEB_OK);
  EXPECT_EQ(info.size, sizeof(ZebBoardInfo));
  EXPECT_EQ(info.adChannels, 16);
  EXPECT_EQ(info.daChannels, 4);
  EXPECT_EQ(info.dioPorts, ZEB_DIO_PORT0 | ZEB_DIO_PORT1);
  EXPECT_EQ(info.flags, ZEB_INFO_STREAMS) << "the program keeps its own volts (hald.cfg)";
  EXPECT_EQ((std::array<double, 4>{info.adMin, info.adMax, info.daMin, info.daMax}),
            (std::array<double, 4>{0, 0, 0, 0}));
  // The board's converter: ad_rate (100000 by default) samples a second.
  EXPECT_EQ(info.streamScansPerSecond, 100000.0);
  EXPECT_EQ(info.streamSamplesPerSecond, 100000.0);
  EXPECT_EQ(sim_.traceLines(), std::vector<std::string>{"zebGetBoardInfo 1 16 4 0x3 = 0"});
}

TEST_F(BoardInfoTest, ALongerRecordOfALaterBuildGetsWhatThisLibraryKnowsAndSaysHowMuch) {
  LongerInfo info;
  std::memset(&info, 0x5A, sizeof info);
  info.known.size = sizeof info;
  ASSERT_EQ(zebGetBoardInfo(daq_, &info.known), ZEB_OK);
  EXPECT_EQ(info.known.size, sizeof(ZebBoardInfo));
  EXPECT_EQ(info.known.adChannels, 16);
  EXPECT_EQ(info.later, 0x5A5A5A5A5A5A5A5Au) << "a field this library does not know";
}

// The record as its first release had it: up to daMax.
constexpr uint32_t kFirstSize = offsetof(ZebBoardInfo, daMax) + sizeof(double);

TEST_F(BoardInfoTest, ARecordOfTheFirstReleaseGetsItsOwnFieldsOnly) {
  ZebBoardInfo info = scribbled(kFirstSize);
  ASSERT_EQ(zebGetBoardInfo(daq_, &info), ZEB_OK);
  EXPECT_EQ(info.size, kFirstSize);
  EXPECT_EQ(info.adChannels, 16);
  EXPECT_EQ(info.daMax, 0.0);
  ZebBoardInfo untouched = scribbled(kFirstSize);
  EXPECT_EQ(std::memcmp(&info.streamScansPerSecond, &untouched.streamScansPerSecond,
                        sizeof info - kFirstSize),
            0)
      << "the stream fields lie past the caller's record";
}

TEST_F(BoardInfoTest, ARecordShorterThanTheFirstOrNoneIsAnArgumentErrorAndLeftAlone) {
  ZebBoardInfo info = scribbled(kFirstSize - 1);
  const ZebBoardInfo before = info;
  EXPECT_EQ(zebGetBoardInfo(daq_, &info), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  EXPECT_EQ(zebGetBoardInfo(daq_, nullptr), ZEB_ERR_ARGUMENT);
}

TEST_F(BoardInfoTest, ARefusedCallLeavesZerosAfterSizeAndTheSizeAsGiven) {
  BoardHandle freed = 0;
  BoardConfigBlock block = blockAt(0x280);
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &freed), ZEB_OK);
  ASSERT_EQ(zebFreeBoard(freed), ZEB_OK);
  const std::pair<BoardHandle, int> cases[] = {
      {analog_, ZEB_ERR_UNSUPPORTED}, {freed, ZEB_ERR_HANDLE}, {0, ZEB_ERR_HANDLE}};
  for (auto [handle, status] : cases) {
    SCOPED_TRACE("handle " + std::to_string(handle));
    LongerInfo info;
    std::memset(&info, 0x5A, sizeof info);
    info.known.size = sizeof info;
    EXPECT_EQ(zebGetBoardInfo(handle, &info.known), status);
    EXPECT_EQ(info.known.size, sizeof info);
    ZebBoardInfo zeros{};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char *>(&info.known) + 4,
                          reinterpret_cast<const char *>(&zeros) + 4, sizeof zeros - 4),
              0);
  }
}

TEST(BoardInfoClosed, BeforeZebInitTheLibraryIsNotOpen) {
  ZebBoardInfo info{};
  info.size = sizeof info;
  EXPECT_EQ(zebGetBoardInfo(1, &info), ZEB_ERR_NOT_OPEN);
}

}  // namespace
}  // namespace zebud::test
