// SPDX-License-Identifier: LGPL-2.1-or-later
// Streaming on the simulated Halden board through the entry points: every
// scan's samples are the board's signals at that scan's own time (its index
// over the rate from the stream's start), a reader that falls behind the
// buffer is told the exact scans lost, and the stream starts, stops and
// starts again. The board's own sample() is the reference, so a scan given
// at the wrong time, twice or out of order shows as a wrong value.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sim/daq_board.h"
#include "support/boards.h"
#include "support/capture.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::daqBoard;
using testsupport::Json;
using testsupport::SimSession;
using testsupport::SimTest;
using testsupport::StderrCapture;
using Ns = sim::SimClock::Duration;

// Waves whose value moves within one scan period at the rates used here,
// a channel wired to a D/A output and a constant: a scan taken a few
// nanoseconds off its time, or given for another, reads differently.
Json streamingBoard(const Json &keys = Json::object()) {
  Json board = daqBoard(
      0x280,
      {{"ad_rate", 1000000},
       {"ad",
        Json::array(
            {Json{{"wave", "sine"}, {"amplitude", 30000}, {"period_ms", 1}},
             Json{{"wave", "triangle"}, {"amplitude", 20000}, {"period_ms", 3}, {"offset", -500}},
             Json{{"wave", "square"}, {"amplitude", 9000}, {"period_ms", 7}}, Json{{"da", 1}},
             -1234, Json{{"wave", "sine"}, {"amplitude", 32767}, {"period_ms", 13}},
             Json{{"wave", "triangle"}, {"amplitude", 100}, {"period_ms", 2}},
             Json{{"wave", "sine"}, {"amplitude", 5}, {"period_ms", 86}}})}});
  for (const auto &[key, value] : keys.items()) board[key] = value;
  return board;
}

ZebStream streamOf(uint8_t low, uint8_t high, double rate, uint32_t buffer = 0) {
  ZebStream stream{};
  stream.size = sizeof stream;
  stream.lowChannel = low;
  stream.highChannel = high;
  stream.scansPerSecond = rate;
  stream.bufferScans = buffer;
  return stream;
}

class StreamTest : public SimTest {
 protected:
  explicit StreamTest(SimSession::Trace trace = SimSession::Trace::kOff) : SimTest(trace) {}

  void openBoard(const Json &board, const char *clock = "virtual") {
    open(boardsFile(Json::array({board}), clock));
    BoardConfigBlock block = blockAt(0x280);
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_OK);
    model_ = sim::parseDaqBoard(sim::Json::parse(board.dump()), "boards[0]", 0);
  }
  void TearDown() override { zebFree(); }

  // Reads until the stream ends or gives nothing for timeoutMs, at most
  // `most` scans, maxScans a call; each scan checked against the board's
  // signals at start + index * period. Returns the status that ended it.
  int readChecked(const ZebStream &stream, Ns start, uint64_t first, uint64_t most, uint64_t &scans,
                  uint32_t maxScans = 4096, uint32_t timeoutMs = 0) {
    const unsigned channels = stream.highChannel - stream.lowChannel + 1u;
    const auto periodNs = std::llround(1e9 / stream.scansPerSecond);
    std::vector<int16_t> samples(size_t{maxScans} * channels);
    scans = 0;
    uint64_t wrong = 0;
    while (scans < most) {
      uint32_t read = 99;
      uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(maxScans, most - scans));
      int status = zebADStreamRead(handle_, samples.data(), ask, &read, timeoutMs);
      if (status != ZEB_OK) {
        EXPECT_EQ(read, 0u) << "a failing read gives no scans";
        EXPECT_EQ(wrong, 0u) << "samples unlike the board's signals at their scan's time";
        return status;
      }
      EXPECT_LE(read, ask);
      if (read == 0) break;
      for (uint32_t s = 0; s < read; ++s) {
        const uint64_t k = first + scans + s;
        const Ns t = start + Ns(static_cast<int64_t>(k) * periodNs);
        for (unsigned c = 0; c < channels; ++c) {
          int16_t expected = model_.sample(stream.lowChannel + c, t);
          int16_t got = samples[s * channels + c];
          if (got != expected && wrong++ < 5) {
            ADD_FAILURE() << "scan " << k << " channel " << stream.lowChannel + c << ": " << got
                          << ", the signal at its time is " << expected;
          }
        }
      }
      scans += read;
    }
    EXPECT_EQ(wrong, 0u) << "samples unlike the board's signals at their scan's time";
    return ZEB_OK;
  }

  uint64_t lost() {
    uint64_t scans = 12345;
    EXPECT_EQ(zebADStreamLost(handle_, &scans), ZEB_OK);
    return scans;
  }

  BoardHandle handle_ = 0;
  sim::DaqBoard model_;
};

TEST_F(StreamTest, TenSecondsAtAMillionSamplesASecondEqualTheSignalsAtEachScansTime) {
  openBoard(streamingBoard());
  ZebBoardInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(zebGetBoardInfo(handle_, &info), ZEB_OK);
  ASSERT_NE(info.flags & ZEB_INFO_STREAMS, 0);
  // The stream starts on the board's clock as it is: not at zero.
  ASSERT_EQ(zebSleep(1234), ZEB_OK);
  ZebStream stream =
      streamOf(0, 7, std::min(info.streamScansPerSecond, info.streamSamplesPerSecond / 8));
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  EXPECT_EQ(stream.scansPerSecond, 125000.0);
  EXPECT_EQ(stream.bufferScans, (1u << 20) / 8) << "the board's 1 Mi samples, in scans";
  EXPECT_EQ(stream.size, sizeof stream);

  uint64_t scans = 0;
  const uint64_t tenSeconds = 1'250'000;
  EXPECT_EQ(readChecked(stream, std::chrono::milliseconds(1234), 0, tenSeconds, scans, 5000, 100),
            ZEB_OK);
  EXPECT_EQ(scans, tenSeconds);
  EXPECT_EQ(lost(), 0u);
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK);
}

// After ten scans the virtual clock stands at scan 9's time (9 ms); a pause
// of p ms leaves p scans unread in a buffer of 1000.
struct PauseCase {
  const char *name;
  unsigned pauseMs;
  uint64_t given;  // after the first ten, before the stream ends or runs dry
  int ending;      // ZEB_OK: no overrun
  uint64_t lost;
};

class StreamPauseTest : public StreamTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(StreamPauseTest, AReaderThatPausesPastTheBufferGetsTheScansBeforeTheLossThenTheCount) {
  const PauseCase &c = GetParam();
  openBoard(streamingBoard());
  ZebStream stream = streamOf(0, 1, 1000, 1000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  ASSERT_EQ(stream.bufferScans, 1000u);
  uint64_t scans = 0;
  ASSERT_EQ(readChecked(stream, Ns(0), 0, 10, scans, 10, 1000), ZEB_OK);
  ASSERT_EQ(scans, 10u);
  ASSERT_EQ(zebSleep(c.pauseMs), ZEB_OK);
  EXPECT_EQ(readChecked(stream, Ns(0), 10, 1'000'000, scans, 64, 0), c.ending);
  EXPECT_EQ(scans, c.given);
  EXPECT_EQ(lost(), c.lost);
  if (c.ending == ZEB_OK) return;
  // Told once: the stream is over until started again.
  uint32_t read = 0;
  int16_t samples[2];
  EXPECT_EQ(zebADStreamRead(handle_, samples, 1, &read, 0), ZEB_ERR_ARGUMENT);
  ZebStream again = streamOf(0, 1, 1000, 1000);
  ASSERT_EQ(zebADStreamStart(handle_, &again), ZEB_OK);
  EXPECT_EQ(lost(), 0u) << "a new stream has lost nothing";
  const Ns restart = std::chrono::milliseconds(9 + c.pauseMs);
  EXPECT_EQ(readChecked(again, restart, 0, 50, scans, 50, 1000), ZEB_OK);
  EXPECT_EQ(scans, 50u);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, StreamPauseTest,
    ::testing::Values(PauseCase{"FillingTheBufferExactly", 1000, 1000, ZEB_OK, 0},
                      PauseCase{"OneScanPastIt", 1001, 1000, ZEB_ERR_OVERRUN, 1},
                      PauseCase{"ASecondAndAHalf", 2500, 1000, ZEB_ERR_OVERRUN, 1500}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamTest, StartStopStartGivesTheNewChannelsFromTheNewStart) {
  openBoard(streamingBoard());
  ZebStream first = streamOf(0, 3, 10000);
  ASSERT_EQ(zebADStreamStart(handle_, &first), ZEB_OK);
  uint64_t scans = 0;
  ASSERT_EQ(readChecked(first, Ns(0), 0, 300, scans, 100, 1000), ZEB_OK);
  ASSERT_EQ(scans, 300u);  // the clock at scan 299: 29.9 ms
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK);
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK) << "stopping no stream is no failure";
  uint32_t read = 7;
  int16_t samples[4];
  EXPECT_EQ(zebADStreamRead(handle_, samples, 1, &read, 0), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(read, 0u);

  // A D/A write between the streams shows on the wired channel.
  int32_t codes[16] = {0, 3000};
  DAScanRecord da{{0, 1}, codes};
  ASSERT_EQ(zebDAConvertScan(handle_, &da), ZEB_OK);
  model_.da[1] = 3000;
  ZebStream second = streamOf(2, 5, 3);
  ASSERT_EQ(zebADStreamStart(handle_, &second), ZEB_OK);
  EXPECT_EQ(second.scansPerSecond, 1e9 / 333333333) << "the timer counts whole nanoseconds";
  EXPECT_EQ(readChecked(second, Ns(29'900'000), 0, 20, scans, 5, 10000), ZEB_OK);
  EXPECT_EQ(scans, 20u);
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK);
}

TEST_F(StreamTest, AdFailEveryEndsTheStreamWithAnIoErrorAtItsNthScan) {
  openBoard(streamingBoard({{"ad_fail_every", 250}}));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("stream " + std::to_string(round + 1));
    ZebStream stream = streamOf(0, 7, 1000);
    ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
    Ns start = std::chrono::milliseconds(round == 0 ? 0 : 249);
    uint64_t scans = 0;
    EXPECT_EQ(readChecked(stream, start, 0, 1000, scans, 64, 1000), ZEB_ERR_IO);
    EXPECT_EQ(scans, 249u) << "the scans before the failing one";
    EXPECT_EQ(lost(), 0u) << "a failure is no overrun";
  }
}

TEST_F(StreamTest, FreeingTheBoardStopsItsStream) {
  openBoard(streamingBoard());
  ZebStream stream = streamOf(0, 0, 1000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  ASSERT_EQ(zebFreeBoard(handle_), ZEB_OK);
  BoardConfigBlock block = blockAt(0x280);
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_OK);
  uint32_t read = 0;
  int16_t sample = 0;
  EXPECT_EQ(zebADStreamRead(handle_, &sample, 1, &read, 0), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK) << "no stream left running";
}

TEST_F(StreamTest, OnTheRealClockScansComeAsTimePassesAndNeverAhead) {
  openBoard(streamingBoard(), "real");
  ZebStream stream = streamOf(4, 4, 2000);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  uint64_t total = 0;
  int16_t samples[512];
  while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(150)) {
    uint32_t read = 0;
    ASSERT_EQ(zebADStreamRead(handle_, samples, 512, &read, 1000), ZEB_OK);
    EXPECT_GE(read, 1u) << "a reader that waits gets a scan well within a second";
    for (uint32_t s = 0; s < read; ++s) ASSERT_EQ(samples[s], -1234);
    total += read;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LE(total, elapsed * 2000 + 1) << "scans before their time";
  }
  EXPECT_GE(total, 100u);
}

// ---- the checks made before any work ----------------------------------------

struct RefusedStart {
  const char *name;
  void (*spoil)(ZebStream &);
};

class StreamRefusalTest : public StreamTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(StreamRefusalTest, IsAnArgumentErrorThatLeavesTheRecordAlone) {
  openBoard(streamingBoard());
  ZebStream stream = streamOf(0, 7, 1000);
  GetParam().spoil(stream);
  const ZebStream before = stream;
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0);
  ZebStream good = streamOf(0, 7, 1000);
  EXPECT_EQ(zebADStreamStart(handle_, &good), ZEB_OK) << "nothing was left running";
}

INSTANTIATE_TEST_SUITE_P(
    Records, StreamRefusalTest,
    ::testing::Values(
        RefusedStart{"ChannelsReversed", [](ZebStream &s) { s.lowChannel = 5, s.highChannel = 2; }},
        RefusedStart{"ChannelPastFifteen", [](ZebStream &s) { s.highChannel = 16; }},
        RefusedStart{"RateZero", [](ZebStream &s) { s.scansPerSecond = 0; }},
        RefusedStart{"RateNegative", [](ZebStream &s) { s.scansPerSecond = -1000; }},
        RefusedStart{"RateNotANumber", [](ZebStream &s) { s.scansPerSecond = std::nan(""); }},
        RefusedStart{"RateInfinite", [](ZebStream &s) { s.scansPerSecond = INFINITY; }},
        RefusedStart{"RateAboveTheFastest", [](ZebStream &s) { s.scansPerSecond = 125001; }},
        RefusedStart{"RateBelowTheSlowest", [](ZebStream &s) { s.scansPerSecond = 0.0009; }},
        RefusedStart{"RecordShorterThanTheFirst", [](ZebStream &s) { s.size -= 1; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamTest, NullPointersAndASecondStreamAreRefused) {
  openBoard(streamingBoard());
  EXPECT_EQ(zebADStreamStart(handle_, nullptr), ZEB_ERR_ARGUMENT);
  ZebStream stream = streamOf(0, 3, 1000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  ZebStream second = streamOf(4, 7, 1000);
  EXPECT_EQ(zebADStreamStart(handle_, &second), ZEB_ERR_ARGUMENT) << "one stream a board";
  EXPECT_EQ(second.scansPerSecond, 1000.0);
  int16_t samples[4];
  uint32_t read = 5;
  EXPECT_EQ(zebADStreamRead(handle_, samples, 1, nullptr, 0), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebADStreamRead(handle_, nullptr, 1, &read, 0), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(zebADStreamRead(handle_, nullptr, 0, &read, 0), ZEB_OK)
      << "nothing asked, nothing given";
  EXPECT_EQ(zebADStreamLost(handle_, nullptr), ZEB_ERR_ARGUMENT);
  // The first stream ran on untouched by the refusals.
  uint64_t scans = 0;
  EXPECT_EQ(readChecked(stream, Ns(0), 0, 10, scans, 10, 100), ZEB_OK);
  EXPECT_EQ(scans, 10u);
}

TEST_F(StreamTest, ARateTheBoardCannotRunIsToldOnceWithWhatItCan) {
  openBoard(streamingBoard());
  ZebStream stream = streamOf(0, 3, 300000);
  StderrCapture err;
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(err.text(),
            "zebud: stream of channels 0-3 at 300000 scans/s refused: the board streams 4 "
            "channels at 0.001 to 250000 scans/s\n");
}

class StreamTraceTest : public StreamTest {
 protected:
  StreamTraceTest() : StreamTest(SimSession::Trace::kOn) {}
};

TEST_F(StreamTraceTest, EachCallIsOneLineWithItsValues) {
  openBoard(streamingBoard());
  sim_.clearTrace();
  ZebStream stream = streamOf(0, 7, 125000, 100);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  std::vector<int16_t> samples(64 * 8);
  uint32_t read = 0;
  ASSERT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 5), ZEB_OK);
  ASSERT_EQ(zebSleep(10), ZEB_OK);
  ASSERT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 5), ZEB_OK);
  ASSERT_EQ(read, 64u);
  ASSERT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 5), ZEB_OK);
  ASSERT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 5), ZEB_ERR_OVERRUN);
  uint64_t scans = 0;
  ASSERT_EQ(zebADStreamLost(handle_, &scans), ZEB_OK);
  ASSERT_EQ(zebADStreamStop(handle_), ZEB_OK);
  // The clock at scan 63 (0.504 ms), then 10 ms on: 1314 scans taken, 64
  // read and 100 kept, the rest lost.
  EXPECT_EQ(sim_.traceLines(), (std::vector<std::string>{
                                   "zebADStreamStart 1 0-7 125000 = 0",
                                   "zebADStreamRead 1 64 5 = 0 scans 64",
                                   "zebSleep 10",
                                   "zebADStreamRead 1 64 5 = 0 scans 64",
                                   "zebADStreamRead 1 64 5 = 0 scans 36",
                                   "zebADStreamRead 1 64 5 = 10",
                                   "zebADStreamLost 1 1150 = 0",
                                   "zebADStreamStop 1 = 0",
                               }));
}

}  // namespace
}  // namespace zebud::test
