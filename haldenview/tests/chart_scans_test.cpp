// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's scans: the ring that keeps them, and their reduction to
// min-to-max pixel columns.
#include <gtest/gtest.h>

#include <cstdint>

#include "min_max_columns.h"

namespace halden {
namespace {

constexpr std::int64_t kMs = 1'000'000;

Samples all(std::int16_t value) {
  Samples samples;
  samples.fill(value);
  return samples;
}

TEST(ScanRingTest, KeepsEveryScanOfItsSpanAndLetsOlderOnesGo) {
  ScanRing ring(100 * kMs, 1'000'000);
  for (std::int64_t i = 0; i < 20'000; ++i) ring.push(i * kMs / 10, all(static_cast<int16_t>(i)));
  // The newest is at 1999.9 ms: everything from 1899.9 ms on is held.
  EXPECT_EQ(ring.end(), 20'000u);
  EXPECT_EQ(ring.end() - ring.begin(), 1001u);
  EXPECT_EQ(ring.time(ring.begin()), 18'999 * kMs / 10);
  EXPECT_EQ(ring.samples(ring.end() - 1)[kChannels - 1], 19'999);
  EXPECT_EQ(ring.firstAtOrAfter(19'500 * kMs / 10), 19'500u);
  EXPECT_EQ(ring.firstAtOrAfter(0), ring.begin());
}

TEST(ScanRingTest, MemoryStaysBoundedByTheScanCountLimit) {
  ScanRing ring(1000 * 1000 * kMs, 3 * ScanRing::kBlockScans);
  for (std::int64_t i = 0; i < 50 * static_cast<std::int64_t>(ScanRing::kBlockScans); ++i) {
    ring.push(i, all(0));
  }
  EXPECT_EQ(ring.end() - ring.begin(), 3 * ScanRing::kBlockScans);
  // Three full blocks, the one being filled and one spare at most.
  EXPECT_LE(ring.bytesHeld(), 5 * (sizeof(Samples) + 8) * ScanRing::kBlockScans);
}

class MinMaxColumnsTest : public testing::Test {
 protected:
  // 1000 scans a second for 2 s, every channel at `level`, with channel 3
  // jumping to 32767 for the one scan at 1234 ms.
  void record(std::int16_t level) {
    for (std::int64_t i = 0; i < 2000; ++i) {
      Samples samples = all(level);
      if (i == 1234) samples[3] = 32767;
      ring.push(i * kMs, samples);
    }
  }
  ScanRing ring{60'000 * kMs, 1'000'000};
  MinMaxColumns columns;
};

TEST_F(MinMaxColumnsTest, AOneScanSpikeShowsInItsColumnOnly) {
  record(-5);
  columns.configure(100, 1000 * kMs);  // the last second, 10 ms a column
  columns.fold(ring);
  for (int x = 0; x < 100; ++x) {
    const MinMaxColumns::Column *column = columns.column(x);
    ASSERT_NE(column, nullptr) << x;
    EXPECT_EQ(column->index, 100 + x);  // 1000 ms .. 1999 ms
    EXPECT_EQ(column->min[3], -5);
    EXPECT_EQ(column->max[3], column->index == 123 ? 32767 : -5) << x;
    EXPECT_EQ(column->max[0], -5);
  }
}

TEST_F(MinMaxColumnsTest, FoldingAsScansArriveGivesWhatFoldingAllAtOnceGives) {
  MinMaxColumns live;
  live.configure(37, 700 * kMs);
  for (std::int64_t i = 0; i < 2000; ++i) {
    Samples samples = all(static_cast<std::int16_t>((i * 7919) % 60000 - 30000));
    ring.push(i * kMs, samples);
    if (i % 17 == 0) live.fold(ring);
  }
  live.fold(ring);
  columns.configure(37, 700 * kMs);
  columns.fold(ring);
  for (int x = 0; x < 37; ++x) {
    ASSERT_NE(live.column(x), nullptr);
    EXPECT_EQ(live.column(x)->index, columns.column(x)->index);
    EXPECT_EQ(live.column(x)->min, columns.column(x)->min) << x;
    EXPECT_EQ(live.column(x)->max, columns.column(x)->max) << x;
  }
}

TEST_F(MinMaxColumnsTest, ColumnsWithoutScansAreEmpty) {
  ring.push(0, all(1));
  ring.push(50 * kMs, all(2));  // nothing scanned between the two
  columns.configure(10, 100 * kMs);
  columns.fold(ring);
  // The newest column (x 9) starts at 50 ms, so x 4 starts at 0 ms.
  ASSERT_NE(columns.column(9), nullptr);
  EXPECT_EQ(columns.column(9)->min[0], 2);
  ASSERT_NE(columns.column(4), nullptr);
  EXPECT_EQ(columns.column(4)->max[0], 1);
  for (int x : {0, 3, 5, 8}) EXPECT_EQ(columns.column(x), nullptr) << x;
}

TEST(MinMaxColumnsEmptyTest, NoScansNoColumns) {
  ScanRing ring(kMs, 10);
  MinMaxColumns columns;
  columns.configure(5, kMs);
  columns.fold(ring);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(columns.column(x), nullptr);
}

}  // namespace
}  // namespace halden
