// SPDX-License-Identifier: GPL-2.0-or-later
// The recording on a disk that holds its writes and then turns out full:
// slow_disk.c, built into this program, holds the recorder thread's own
// write(2) while a stall file exists and fails it with ENOSPC while a full
// file exists. The loop gives a recording up while the thread's write is
// held; which reason the recording ends with must not depend on what the
// write meets afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "record_choice.h"
#include "recorder.h"
#include "support/files.h"

namespace halden {
namespace {

constexpr char kGivenUp[] = "the disk does not keep up with the scans";

bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits up to 30 s for `path` to exist.
bool appears(const std::string &path) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class RecorderOnAHeldDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(slow_.c_str(), 0700), 0);
    // Set before the recorder's thread exists: it reads them at each write.
    ::setenv("SLOW_DISK_DIR", slow_.c_str(), 1);
    ::setenv("SLOW_DISK_STALL", stall_.c_str(), 1);
    ::setenv("SLOW_DISK_HELD", held_.c_str(), 1);
    ::setenv("SLOW_DISK_FULL", full_.c_str(), 1);
  }
  void TearDown() override {
    for (const char *name :
         {"SLOW_DISK_DIR", "SLOW_DISK_STALL", "SLOW_DISK_HELD", "SLOW_DISK_FULL"})
      ::unsetenv(name);
  }
  static void touch(const std::string &path) { testsupport::writeText(path, ""); }

  // Takes scans as fast as the loop can until the recording has failed, as
  // the loop knows it; the scans taken.
  static std::uint64_t takeUntilFailed(Recorder &recorder) {
    std::uint64_t taken = 0;
    while (!recorder.failed() && taken < 64 * Recorder::kMaxBacklogScans) {
      Scan scan;
      scan.ns = static_cast<std::int64_t>(taken) * 1000;
      scan.number = taken;
      recorder.take(scan);
      ++taken;
    }
    return taken;
  }

  testsupport::ScratchDir scratch_;
  std::string dir_ = scratch_.path();
  std::string slow_ = dir_ + "/slow";
  std::string stall_ = dir_ + "/stall";
  std::string held_ = dir_ + "/held";
  std::string full_ = dir_ + "/full";
  ScalingSettings scaling_;
};

TEST_F(RecorderOnAHeldDiskTest, AGivenUpRecordingEndsForTheReasonItWasGivenUpFor) {
  touch(stall_);  // the disk takes nothing: the header's write waits
  std::string error;
  auto recorder = Recorder::start(slow_ + "/run.csv", scaling_, RecordChoice{}, 0, error);
  ASSERT_NE(recorder, nullptr) << error;
  ASSERT_TRUE(appears(held_)) << "the thread's first write was never held";
  QString toldReason;
  QObject::connect(recorder.get(), &Recorder::givenUp,
                   [&](const QString &reason, std::uint64_t) { toldReason = reason; });
  QString stoppedReason;
  QObject::connect(
      recorder.get(), &Recorder::stopped, recorder.get(),
      [&](const QString &reason) { stoppedReason = reason; }, Qt::DirectConnection);
  const std::uint64_t taken = takeUntilFailed(*recorder);
  ASSERT_EQ(toldReason, QString::fromLatin1(kGivenUp)) << taken << " scans taken";
  // The disk comes back full: the write held up fails after the give-up.
  touch(full_);
  ASSERT_EQ(::unlink(stall_.c_str()), 0);
  recorder->finish();
  EXPECT_EQ(recorder->failure(), kGivenUp);
  EXPECT_EQ(stoppedReason.toStdString(), toldReason.toStdString());
  EXPECT_EQ(recorder->scansWritten(), 0u);
  EXPECT_EQ(testsupport::readText(slow_ + "/run.csv"), "");
}

TEST_F(RecorderOnAHeldDiskTest, ADiskFullBeforeAnyGiveUpEndsTheRecordingForThatAlone) {
  touch(full_);  // the header's write fails at once
  std::string error;
  auto recorder = Recorder::start(slow_ + "/run.csv", scaling_, RecordChoice{}, 0, error);
  ASSERT_NE(recorder, nullptr) << error;
  int told = 0;
  QObject::connect(recorder.get(), &Recorder::givenUp, [&] { ++told; });
  QString stoppedReason;
  std::uint64_t stoppedScans = 1;
  QObject::connect(
      recorder.get(), &Recorder::stopped, recorder.get(),
      [&](const QString &reason, std::uint64_t scans) {
        stoppedReason = reason;
        stoppedScans = scans;
      },
      Qt::DirectConnection);
  // The loop learns of the failure at a hand-over once the thread has it.
  while (!recorder->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  takeUntilFailed(*recorder);
  recorder->finish();
  EXPECT_EQ(told, 0);
  EXPECT_EQ(recorder->failure(), std::strerror(ENOSPC));
  EXPECT_EQ(stoppedReason.toStdString(), std::strerror(ENOSPC));
  EXPECT_EQ(stoppedScans, 0u);
}

}  // namespace
}  // namespace halden
