// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's writing thread: every scan handed over arriving in the
// file, a disk that fills up, and a thread that gives way to the scan loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csv_format.h"
#include "recorder.h"
#include "support/files.h"
#include "support/small_disk.h"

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
  testsupport::SmallDisk disk(small, 64 * 1024);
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

// The nice value of each of this process's threads with that name.
std::vector<int> niceOfThreadsNamed(const std::string &name) {
  std::vector<int> nice;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    const std::string text{std::istreambuf_iterator<char>(stat), {}};
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (text.substr(open + 1, close - open - 1) != name) continue;
    // After the command name in parentheses come fields 3 onwards; nice is field 19.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    nice.push_back(std::stoi(field));
  }
  return nice;
}

// The process's own nice value: its first thread's.
int processNice() {
  std::ifstream stat("/proc/self/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), {}};
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

TEST_F(RecorderTest, TheWritingThreadGivesWayToTheScanLoop) {
  ASSERT_TRUE(niceOfThreadsNamed("recorder").empty());
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  record(*recorder, 100);  // once a line is written, the thread has set itself up
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorder->scansWritten() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(recorder->scansWritten(), 0u);
  EXPECT_EQ(niceOfThreadsNamed("recorder"), std::vector<int>{std::min(processNice() + 10, 19)});
  recorder->finish();
}

}  // namespace
}  // namespace halden
