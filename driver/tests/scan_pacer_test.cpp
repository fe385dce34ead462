// SPDX-License-Identifier: LGPL-2.1-or-later
// The A/D converter's schedule: deadlines follow on from each other, an
// overshoot is made up by the next scans, a long pause is not.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/clock.h"

namespace zebud::sim {
namespace {

using namespace std::chrono_literals;
using TimePoint = ScanPacer::TimePoint;

const TimePoint kStart = TimePoint{} + 1h;

TEST(ScanPacerTest, FirstScanIsDueAtOnceAndBackToBackScansAreOneStepApart) {
  ScanPacer pacer;
  EXPECT_EQ(pacer.next(kStart, 16us), kStart);
  EXPECT_EQ(pacer.next(kStart + 1us, 16us), kStart + 16us);
  EXPECT_EQ(pacer.next(kStart + 16us, 16us), kStart + 32us);
}

TEST(ScanPacerTest, AnOvershootIsMadeUpByTheScansAfterIt) {
  ScanPacer pacer;
  TimePoint now = kStart;
  pacer.next(now, 16us);
  const TimePoint waitedFor = pacer.next(now, 16us);
  now = waitedFor + 50us;  // the wait woke 50 us late, as the timer slack makes it
  int dueAtOnce = 0;
  while (pacer.next(now, 16us) <= now) ++dueAtOnce;
  EXPECT_EQ(dueAtOnce, 3);
}

TEST(ScanPacerTest, WaitsThatAllOvershootStillKeepTheRate) {
  ScanPacer pacer;
  TimePoint now = kStart;
  for (int i = 0; i < 1000; ++i) {
    const TimePoint deadline = pacer.next(now, 16us);
    if (deadline > now) now = deadline + 50us;  // every sleep wakes 50 us late
  }
  // 1000 steps of 16 us, plus at most the last overshoot.
  EXPECT_LE(now - kStart, 1000 * 16us + 50us);
  EXPECT_GE(now - kStart, 999 * 16us);
}

TEST(ScanPacerTest, ACallerThatPausedStartsAfreshWithoutABurst) {
  ScanPacer pacer;
  pacer.next(kStart, 16us);
  const TimePoint back = kStart + ScanPacer::kMaxDebt + 1ms;
  EXPECT_EQ(pacer.next(back, 16us), back);
  EXPECT_EQ(pacer.next(back, 16us), back + 16us);
}

TEST(ScanPacerTest, DebtUpToTheBoundIsKept) {
  ScanPacer pacer;
  pacer.next(kStart, 16us);
  const TimePoint late = kStart + 16us + ScanPacer::kMaxDebt;
  EXPECT_EQ(pacer.next(late, 16us), kStart + 16us);
}

class ScanPacerWaitTest : public testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(ScanPacerWaitTest, ReturnsNotBeforeTheDeadline) {
  ScanPacer pacer;
  for (int i = 0; i < 20; ++i) {
    const TimePoint deadline = std::chrono::steady_clock::now() + GetParam();
    pacer.waitUntil(deadline);
    ASSERT_GE(std::chrono::steady_clock::now(), deadline);
  }
}

// A deadline passed, one spun, two slept.
INSTANTIATE_TEST_SUITE_P(Waits, ScanPacerWaitTest, testing::Values(-5us, 2us, 30us, 500us),
                         [](const auto &info) {
                           return "Us" + std::to_string(info.param.count() + 5);
                         });

}  // namespace
}  // namespace zebud::sim
