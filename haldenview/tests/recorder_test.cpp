// SPDX-License-Identifier: GPL-2.0-or-later
// The CSV recording: the header, one exact line per scan, every scan handed
// over arriving in the file, and a disk that fills up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "small_disk.h"
#include "support/files.h"

namespace halden {
namespace {

constexpr std::int64_t kStart = 5'000'000'000;  // the loop's clock when recording starts

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

Scan scanAt(std::int64_t sinceStartNs, std::int16_t base, std::uint8_t input) {
  Scan scan;
  scan.ns = kStart + sinceStartNs;
  for (int c = 0; c < kChannels; ++c) scan.samples[c] = static_cast<std::int16_t>(base + c);
  scan.input = input;
  return scan;
}

TEST(CsvTest, HeaderHasCommentsWithScalingAndStartThenTheColumnNames) {
  ScalingSettings scaling;
  scaling.adMax = 5;
  scaling.adMin = 0;
  scaling.adStep = 5.0f / 65536;
  // 2026-03-04T05:06:07.000089 UTC
  const std::vector<std::string> lines =
      testsupport::linesOf(csvHeader(scaling, 1772600767'000089));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  EXPECT_EQ(lines[1], "# start 2026-03-04T05:06:07.000089Z");
  EXPECT_EQ(lines[2], "# scaling ADMAX=5 ADMIN=0: volts = (code + 32768) * 0.000076293945 + 0");
  std::string names = "seconds";
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < 16; ++c) names += "," + std::string(kind) + std::to_string(c);
  }
  EXPECT_EQ(lines[3], names + ",input");
}

struct LineCase {
  const char *name;
  float adMax, adMin;
  std::int64_t sinceStartNs;
  std::int16_t sample;
  std::uint8_t input;
  const char *seconds, *code, *volts, *inputText;
};

void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.name;
}

class CsvLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CsvLineTest, OneLineOfExactNumbers) {
  const LineCase &c = GetParam();
  ScalingSettings scaling;
  scaling.adMax = c.adMax;
  scaling.adMin = c.adMin;
  scaling.adStep = (c.adMax - c.adMin) / 65536.0f;
  Scan scan;
  scan.samples.fill(c.sample);
  scan.input = c.input;
  std::string line;
  appendCsvLine(line, scaling, c.sinceStartNs, scan);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  const std::vector<std::string> fields = split(line, ',');
  ASSERT_EQ(fields.size(), 34u);
  EXPECT_EQ(fields[0], c.seconds);
  EXPECT_EQ(fields[1], c.code);
  EXPECT_EQ(fields[16], c.code);
  EXPECT_EQ(fields[17], c.volts);
  EXPECT_EQ(fields[32], c.volts);
  EXPECT_EQ(fields[33], c.inputText);
  float back = 0;
  std::from_chars(fields[17].data(), fields[17].data() + fields[17].size(), back);
  EXPECT_EQ(back, adToVolts(scaling, c.sample));  // reads back as the very value shown
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvLineTest,
                         ::testing::Values(LineCase{"Zero", 10, -10, 0, 0, 0, "0.000000", "0", "0",
                                                    "0"},
                                           LineCase{"Lowest", 10, -10, 1'500'007'999, -32768, 1,
                                                    "1.500007", "-32768", "-10", "1"},
                                           LineCase{"Highest", 10, -10, 59'000'000'000, 32767, 0xA5,
                                                    "59.000000", "32767", "9.999695", "165"},
                                           LineCase{"OneStepBelowZero", 10, -10, 999, -1, 0xFF,
                                                    "0.000000", "-1", "-0.00030517578", "255"},
                                           LineCase{"OtherRange", 5, 0, 3'600'000'001'000, 0, 0x80,
                                                    "3600.000001", "0", "2.5", "128"}),
                         [](const auto &info) { return std::string(info.param.name); });

class RecorderTest : public ::testing::Test {
 protected:
  // Hands `count` scans over a frame's worth at a time, as the loop does.
  static void record(Recorder &recorder, int count, int from = 0) {
    for (int i = from; i < from + count; ++i) {
      recorder.take(scanAt(i * 160'000LL, static_cast<std::int16_t>(i % 30000),
                           static_cast<std::uint8_t>(i)));
      if (i % 100 == 99) recorder.handOver();
    }
  }

  testsupport::ScratchDir scratch;
  std::string dir = scratch.path();
  ScalingSettings scaling;
};

TEST_F(RecorderTest, EveryScanHandedOverIsOneLineInOrder) {
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  recorder->take(scanAt(-1, 0, 0));  // scanned before the recording started
  constexpr int kScans = 3 * Recorder::kBatchScans + 123;
  record(*recorder, kScans);
  recorder->finish();
  EXPECT_FALSE(recorder->failed()) << recorder->failure();
  EXPECT_EQ(recorder->scansWritten(), static_cast<std::uint64_t>(kScans));

  const std::vector<std::string> lines =
      testsupport::linesOf(testsupport::readText(dir + "/run.csv"));
  ASSERT_EQ(lines.size(), 4u + kScans);
  for (int i = 0; i < kScans; ++i) {
    std::string expected;
    appendCsvLine(
        expected, scaling, i * 160'000LL,
        scanAt(i * 160'000LL, static_cast<std::int16_t>(i % 30000), static_cast<std::uint8_t>(i)));
    expected.pop_back();
    ASSERT_EQ(lines[4 + i], expected) << "scan " << i;
  }
}

TEST_F(RecorderTest, AFullDiskStopsTheRecordingWithCompleteLines) {
  const std::string small = dir + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  testing::SmallDisk disk(small, 64 * 1024);
  RecordProperty("full_disk", disk.name());
  std::string error;
  auto recorder = Recorder::start(small + "/run.csv", scaling, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  // Far more than 64 KiB of lines; the writer stops on its own.
  for (int frame = 0; frame < 1000 && !recorder->failed(); ++frame) {
    record(*recorder, 100, frame * 100);
    if (frame % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  recorder->finish();
  ASSERT_TRUE(recorder->failed()) << disk.name();
  EXPECT_EQ(recorder->failure(), std::strerror(disk.error()));

  const std::string text = testsupport::readText(small + "/run.csv");
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 64u * 1024);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = testsupport::linesOf(text);
  ASSERT_EQ(lines.size(), 4 + recorder->scansWritten());
  EXPECT_GT(recorder->scansWritten(), 100u);
  for (std::size_t i = 4; i < lines.size(); ++i) {
    ASSERT_EQ(split(lines[i], ',').size(), 34u) << i;
  }
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedIsRefusedWithItsReason) {
  std::string error;
  EXPECT_EQ(Recorder::start(dir + "/missing/run.csv", scaling, kStart, error), nullptr);
  EXPECT_EQ(error, std::strerror(ENOENT));
}

// Each of this process's threads and its nice value.
std::map<pid_t, int> niceOfThreads() {
  std::map<pid_t, int> nice;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    const std::string text{std::istreambuf_iterator<char>(stat), {}};
    // After the command name in parentheses come fields 3 onwards; nice is field 19.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    nice[std::stoi(task.path().filename().string())] = std::stoi(field);
  }
  return nice;
}

TEST_F(RecorderTest, TheWritingThreadGivesWayToTheScanLoop) {
  const std::map<pid_t, int> before = niceOfThreads();
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  record(*recorder, 100);  // once a line is written, the thread has set itself up
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorder->scansWritten() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(recorder->scansWritten(), 0u);
  std::vector<int> started;
  for (const auto &[thread, nice] : niceOfThreads()) {
    if (before.count(thread) == 0) started.push_back(nice);
  }
  const int mine = before.at(::getpid());
  EXPECT_EQ(started, std::vector<int>{std::min(mine + 10, 19)});
  recorder->finish();
}

}  // namespace
}  // namespace halden
