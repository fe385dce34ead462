// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's writing thread: every scan handed over arriving in the
// file, a disk that fills up or falls too far behind, and a thread that
// gives way to the scan loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csv_format.h"
#include "record_choice.h"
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

Scan scanAt(std::int64_t sinceStartNs, std::int16_t base, std::uint8_t input,
            std::uint64_t number = 0) {
  Scan scan;
  scan.ns = kStart + sinceStartNs;
  scan.number = number;
  for (int c = 0; c < kChannels; ++c) scan.samples[c] = static_cast<std::int16_t>(base + c);
  scan.input = input;
  return scan;
}

// Waits up to 30 s for the file at `path` to hold `lines` lines (the
// thread's counts reach the loop only through its events, which these
// tests do not run); the lines it holds then.
std::size_t waitForLines(const std::string &path, std::size_t lines) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t held = 0;
  while ((held = testsupport::linesOf(testsupport::readText(path)).size()) < lines &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held;
}

class RecorderTest : public ::testing::Test {
 protected:
  // Hands `count` scans over a frame's worth at a time, as the loop does.
  static void record(Recorder &recorder, int count, int from = 0) {
    for (int i = from; i < from + count; ++i) {
      recorder.take(scanAt(i * 160'000LL, static_cast<std::int16_t>(i % 30000),
                           static_cast<std::uint8_t>(i), static_cast<std::uint64_t>(i) + 1000));
      if (i % 100 == 99) recorder.handOver();
    }
  }

  testsupport::ScratchDir scratch;
  std::string dir = scratch.path();
  ScalingSettings scaling;
};

TEST_F(RecorderTest, EveryScanHandedOverIsOneLineInOrder) {
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, RecordChoice{}, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  recorder->take(scanAt(-1, 0, 0));  // scanned before the recording started
  constexpr int kScans = 3 * Recorder::kBatchScans + 123;
  record(*recorder, kScans);
  recorder->finish();
  EXPECT_FALSE(recorder->failed()) << recorder->failure();
  EXPECT_EQ(recorder->scansWritten(), static_cast<std::uint64_t>(kScans));

  const std::vector<std::string> lines =
      testsupport::linesOf(testsupport::readText(dir + "/run.csv"));
  ASSERT_EQ(lines.size(), 5u + kScans);
  for (int i = 0; i < kScans; ++i) {
    // Numbered from the recording's first scan.
    std::string expected;
    appendCsvLine(expected, scaling, RecordChoice{}, i * 160'000LL,
                  scanAt(i * 160'000LL, static_cast<std::int16_t>(i % 30000),
                         static_cast<std::uint8_t>(i), static_cast<std::uint64_t>(i)));
    expected.pop_back();
    ASSERT_EQ(lines[5 + i], expected) << "scan " << i;
  }
}

TEST_F(RecorderTest, AFullDiskStopsTheRecordingWithCompleteLines) {
  const std::string small = dir + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  testsupport::SmallDisk disk(small, 64 * 1024);
  RecordProperty("full_disk", disk.name());
  std::string error;
  auto recorder = Recorder::start(small + "/run.csv", scaling, RecordChoice{}, kStart, error);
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
  ASSERT_EQ(lines.size(), 5 + recorder->scansWritten());
  EXPECT_GT(recorder->scansWritten(), 100u);
  EXPECT_EQ(recorder->bytesWritten(), text.size());
  for (std::size_t i = 5; i < lines.size(); ++i) {
    ASSERT_EQ(split(lines[i], ',').size(), 35u) << i;
  }
}

// Hands `scans` over, a frame's worth at a time, and waits for the file.
std::string recordAll(const std::string &path, const ScalingSettings &scaling,
                      const RecordChoice &choice, const std::vector<Scan> &scans) {
  std::string error;
  auto recorder = Recorder::start(path, scaling, choice, kStart, error);
  EXPECT_NE(recorder, nullptr) << error;
  if (!recorder) return {};
  for (std::size_t i = 0; i < scans.size(); ++i) {
    recorder->take(scans[i]);
    if (i % 100 == 99) recorder->handOver();
  }
  recorder->finish();
  EXPECT_FALSE(recorder->failed()) << recorder->failure();
  return testsupport::readText(path);
}

TEST_F(RecorderTest, FailedScansAreLeftOutAndEachRunOfThemIsOneGapLine) {
  // The panel's passes 500 on: some failed, in runs, one of another status.
  std::vector<Scan> scans;
  std::vector<bool> fails(40);
  for (const int i : {3, 4, 5, 9, 20, 21, 30, 38, 39}) fails[i] = true;
  for (int i = 0; i < 40; ++i) {
    Scan scan = scanAt(i * 1'000'000LL, 100, 7, 500 + static_cast<std::uint64_t>(i));
    if (fails[i]) {
      scan.status = i == 21 ? 5 : 7;
      scan.samples.fill(0);  // what the library leaves
    }
    scans.push_back(scan);
  }
  const std::vector<std::string> lines =
      testsupport::linesOf(recordAll(dir + "/run.csv", scaling, RecordChoice{}, scans));
  std::vector<std::string> gaps;
  std::vector<int> numbers;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    if (lines[i].starts_with("#")) {
      gaps.push_back(lines[i] + " before " + std::to_string(numbers.size()));
      continue;
    }
    const std::vector<std::string> fields = split(lines[i], ',');
    numbers.push_back(std::stoi(fields[0]));
    EXPECT_EQ(fields[2], "100") << lines[i];  // no zeros
  }
  std::vector<int> expected;
  for (int i = 0; i < 40; ++i) {
    if (!fails[i]) expected.push_back(i);
  }
  EXPECT_EQ(numbers, expected);
  // Each where its run was, the last one written when the recording ended.
  EXPECT_EQ(gaps, (std::vector<std::string>{
                      "# gap: 3 scans from 0.003000 s: zebADScan returned error code 7 before 3",
                      "# gap: 1 scan from 0.009000 s: zebADScan returned error code 7 before 6",
                      "# gap: 1 scan from 0.020000 s: zebADScan returned error code 7 before 16",
                      "# gap: 1 scan from 0.021000 s: zebADScan returned error code 5 before 16",
                      "# gap: 1 scan from 0.030000 s: zebADScan returned error code 7 before 24",
                      "# gap: 2 scans from 0.038000 s: zebADScan returned error code 7 before 31",
                  }));
}

TEST_F(RecorderTest, EveryNthScanOfTheChosenChannelsFromTheFirstScanTaken) {
  std::vector<Scan> scans;
  for (int i = 0; i < 100; ++i) {
    Scan scan = scanAt(i * 1'000'000LL, 0, static_cast<std::uint8_t>(i),
                       70 + static_cast<std::uint64_t>(i));
    for (int c = 0; c < kChannels; ++c) scan.samples[c] = static_cast<std::int16_t>(100 * c + i);
    // A failed scan among those chosen is a gap, among the others nothing.
    scan.status = i == 40 || i == 41 || i == 50 ? 7 : 0;
    scans.push_back(scan);
  }
  RecordChoice choice;
  choice.channels = *parseChannelList("2,9-10");
  choice.every = 10;
  const std::vector<std::string> lines =
      testsupport::linesOf(recordAll(dir + "/run.csv", scaling, choice, scans));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "# recorded: channels 2,9,10 of every 10th scan");
  EXPECT_EQ(lines[4], "scan,seconds,code2,code9,code10,volts2,volts9,volts10,input");
  std::vector<std::string> rows(lines.begin() + 5, lines.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 100; i += 10) {
    if (i == 40) {
      expected.push_back("# gap: 2 scans from 0.040000 s: zebADScan returned error code 7");
      continue;
    }
    if (i == 50) continue;
    std::string line;
    appendCsvLine(line, scaling, choice, i * 1'000'000LL, [&] {
      Scan scan = scans[static_cast<std::size_t>(i)];
      scan.number = static_cast<std::uint64_t>(i);
      return scan;
    }());
    line.pop_back();
    ASSERT_EQ(split(line, ',').size(), 9u);
    expected.push_back(line);
  }
  EXPECT_EQ(rows, expected);
}

TEST_F(RecorderTest, StoppingDoesNotWaitForTheBacklog) {
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, RecordChoice{}, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  std::atomic<bool> told{false};
  QObject::connect(
      recorder.get(), &Recorder::stopped, recorder.get(), [&] { told = true; },
      Qt::DirectConnection);
  // Far more than the thread writes in the time stop() may take.
  constexpr int kScans = 400'000;
  for (int i = 0; i < kScans; ++i)
    recorder->take(scanAt(i * 1000LL, 1, 2, static_cast<std::uint64_t>(i)));
  const auto before = std::chrono::steady_clock::now();
  recorder->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  const std::uint64_t waiting = recorder->backlog();
  EXPECT_FALSE(recorder->ended());
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(took, std::chrono::milliseconds(50));
  recorder->take(scanAt(kScans * 1000LL, 1, 2, kScans));  // after stop(): not kept
  recorder->finish();
  EXPECT_TRUE(told);
  EXPECT_EQ(recorder->scansWritten(), static_cast<std::uint64_t>(kScans));
  EXPECT_EQ(recorder->backlog(), 0u);
  RecordProperty("backlog_at_stop", std::to_string(waiting));
}

TEST_F(RecorderTest, ABacklogPastTheLimitIsToldAtOnceNotWhenTheThreadEnds) {
  std::string error;
  auto recorder = Recorder::start(dir + "/run.csv", scaling, RecordChoice{}, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  const std::thread::id loop = std::this_thread::get_id();
  int told = 0;
  bool toldFromTheLoop = false;
  std::uint64_t toldScans = 0;
  QString toldReason;
  QObject::connect(recorder.get(), &Recorder::givenUp,
                   [&](const QString &reason, std::uint64_t scans) {
                     ++told;
                     toldFromTheLoop = std::this_thread::get_id() == loop;
                     toldReason = reason;
                     toldScans = scans;
                   });
  std::atomic<bool> stopped{false};
  QString stoppedReason;
  QObject::connect(
      recorder.get(), &Recorder::stopped, recorder.get(),
      [&](const QString &reason) {
        stoppedReason = reason;
        stopped = true;
      },
      Qt::DirectConnection);
  // Taken far faster than lines are written, until the loop gives up: it
  // is told by the time the take that gave up returns.
  std::uint64_t taken = 0;
  while (!recorder->failed() && taken < 64 * Recorder::kMaxBacklogScans) {
    recorder->take(scanAt(static_cast<std::int64_t>(taken) * 1000, 1, 2, taken));
    ++taken;
  }
  ASSERT_TRUE(recorder->failed()) << taken << " scans taken, never given up";
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(toldFromTheLoop);
  EXPECT_EQ(toldReason, QStringLiteral("the disk does not keep up with the scans"));
  EXPECT_GT(taken, Recorder::kMaxBacklogScans);
  recorder->finish();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stoppedReason, toldReason);
  EXPECT_EQ(told, 1);
  // The count told was the file's then; lines written after it only add.
  EXPECT_LE(toldScans, recorder->scansWritten());
  RecordProperty("scans_taken_until_given_up", std::to_string(taken));
}

TEST_F(RecorderTest, AFileDeletedWhileRecordingStopsTheRecording) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "its folder removed" : "the file deleted");
    const std::string sub = dir + (folder ? "/gone" : "/here");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    std::string error;
    auto recorder = Recorder::start(sub + "/run.csv", scaling, RecordChoice{}, kStart, error);
    ASSERT_NE(recorder, nullptr) << error;
    record(*recorder, 100);
    waitForLines(sub + "/run.csv", 5 + 100);
    ASSERT_EQ(::unlink((sub + "/run.csv").c_str()), 0);
    if (folder) {
      ASSERT_EQ(::rmdir(sub.c_str()), 0);
    }
    for (int frame = 1; frame < 10000 && !recorder->ended(); ++frame) {
      record(*recorder, 100, frame * 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recorder->finish();
    EXPECT_EQ(recorder->failure(), "the file was deleted");
  }
}

TEST_F(RecorderTest, AFileThatCannotBeCreatedIsRefusedWithItsReason) {
  std::string error;
  EXPECT_EQ(Recorder::start(dir + "/missing/run.csv", scaling, RecordChoice{}, kStart, error),
            nullptr);
  EXPECT_EQ(error, std::strerror(ENOENT));
}

// Run before the device's clock starts, in the working directory a program
// was started from: what a recording first runs is run in memory, and
// neither the file to come nor any other is made or left behind.
TEST_F(RecorderTest, WarmingUpForARecordingMakesNoFile) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char *name : {"run.h5", "run.csv"}) {
    Recorder::warmUp(dir + "/" + name, 8, 250'000);
    Recorder::warmUp(name, 1, 1'000);
  }
  std::filesystem::current_path(before);
  std::vector<std::string> made;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    made.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(made, std::vector<std::string>{});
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
  auto recorder = Recorder::start(dir + "/run.csv", scaling, RecordChoice{}, kStart, error);
  ASSERT_NE(recorder, nullptr) << error;
  record(*recorder, 100);  // once a line is written, the thread has set itself up
  ASSERT_GT(waitForLines(dir + "/run.csv", 5 + 1), 5u);
  EXPECT_EQ(niceOfThreadsNamed("recorder"), std::vector<int>{std::min(processNice() + 10, 19)});
  recorder->finish();
}

}  // namespace
}  // namespace halden
