// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's scans: their extremes kept at several levels of time, and
// their reduction to min-to-max pixel columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "min_max_columns.h"

namespace halden {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;

Samples all(std::int16_t value) {
  Samples samples;
  samples.fill(value);
  return samples;
}

struct Pushed {
  std::int64_t ns;
  Samples samples;
};

// The stretches a level should hold, worked out from every scan pushed:
// by stretch number, the first scan's time and the extremes.
std::map<std::int64_t, MinMaxLevels::Stretch> bruteForce(const std::vector<Pushed> &scans,
                                                         int level) {
  const int shift = MinMaxLevels::kLevels[level].shift;
  const std::int64_t oldest = (scans.back().ns - MinMaxLevels::kLevels[level].keepNs) >> shift;
  std::map<std::int64_t, MinMaxLevels::Stretch> stretches;
  for (const Pushed &scan : scans) {
    const std::int64_t k = scan.ns >> shift;
    if (k < oldest) continue;
    auto [at, made] =
        stretches.try_emplace(k, MinMaxLevels::Stretch{scan.ns, scan.samples, scan.samples});
    if (made) continue;
    for (int c = 0; c < kChannels; ++c) {
      at->second.min[c] = std::min(at->second.min[c], scan.samples[c]);
      at->second.max[c] = std::max(at->second.max[c], scan.samples[c]);
    }
  }
  return stretches;
}

// Checks that every level holds exactly the stretches worked out from the scans.
void expectEveryLevelAgrees(const MinMaxLevels &levels, const std::vector<Pushed> &scans) {
  for (int l = 0; l < MinMaxLevels::kLevelCount; ++l) {
    const int shift = MinMaxLevels::kLevels[l].shift;
    const auto expected = bruteForce(scans, l);
    ASSERT_EQ(levels.end(l) - levels.begin(l), expected.size()) << "level " << l;
    std::uint64_t n = levels.begin(l);
    for (const auto &[k, stretch] : expected) {
      const MinMaxLevels::Stretch &held = levels.stretch(l, n++);
      ASSERT_EQ(held.firstNs >> shift, k) << "level " << l;
      EXPECT_EQ(held.firstNs, stretch.firstNs) << "level " << l << ", stretch " << k;
      EXPECT_EQ(held.min, stretch.min) << "level " << l << ", stretch " << k;
      EXPECT_EQ(held.max, stretch.max) << "level " << l << ", stretch " << k;
    }
  }
}

TEST(MinMaxLevelsTest, EveryLevelAgreesWithTheScansOfItsStretches) {
  // 75 s of random samples at random moments, the spacing changing from a
  // few microseconds to tens of milliseconds, with pauses of up to 3 s:
  // more than the longest level holds, so every level has let some go.
  std::mt19937_64 random(25);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<std::int64_t> spacing(1, 40'000);
  std::uniform_int_distribution<int> pause(0, 3000);
  MinMaxLevels levels;
  std::vector<Pushed> scans;
  std::int64_t ns = 5 * kSecond;
  std::int64_t scale = 1;
  while (ns < 80 * kSecond) {
    if (scans.size() % 20'000 == 0) scale = std::int64_t{1} << (scans.size() / 20'000 % 6);
    ns += spacing(random) * scale;
    if (pause(random) == 0) ns += spacing(random) * 75'000;
    Samples samples;
    for (std::int16_t &s : samples) s = static_cast<std::int16_t>(sample(random));
    scans.push_back({ns, samples});
    levels.push(ns, samples);
  }
  ASSERT_GT(scans.size(), 100'000u);
  EXPECT_EQ(levels.scans(), scans.size());
  EXPECT_EQ(levels.newest(), scans.back().ns);
  expectEveryLevelAgrees(levels, scans);
}

TEST(MinMaxLevelsTest, EveryLevelKeepsTheSpanItServesAndNoMore) {
  // 1,000,000 samples a second, 62,500 scans: 70 s of them.
  MinMaxLevels levels;
  const std::int64_t spacing = 16'000;
  std::int64_t ns = 0;
  for (; ns < 70 * kSecond; ns += spacing) levels.push(ns, all(1));
  const std::int64_t newest = ns - spacing;
  for (int l = 0; l < MinMaxLevels::kLevelCount; ++l) {
    const auto &level = MinMaxLevels::kLevels[l];
    const std::int64_t width = std::int64_t{1} << level.shift;
    const std::int64_t oldest = levels.stretch(l, levels.begin(l)).firstNs;
    // The oldest stretch reaches into the level's length, its first scan
    // at most a stretch before it.
    EXPECT_LE(oldest, newest - level.keepNs + spacing) << "level " << l;
    EXPECT_GT(oldest, newest - level.keepNs - width) << "level " << l;
  }
  // Stretches of 80 bytes, at most the levels' lengths over their widths:
  // about 7.6 MB however fast the scans come.
  std::size_t most = 0;
  for (const auto &level : MinMaxLevels::kLevels) {
    most +=
        static_cast<std::size_t>((level.keepNs >> level.shift) + 2) * sizeof(MinMaxLevels::Stretch);
  }
  EXPECT_LE(levels.bytesHeld(), most);
  EXPECT_LE(most, 8u << 20);
}

TEST(MinMaxLevelsTest, ASpikeOneScanLongSurvivesAtEveryLevel) {
  MinMaxLevels levels;
  const std::int64_t spike = kSecond + 14'660 * 16'000;  // 1.23456 s, a scan's time
  for (std::int64_t ns = kSecond; ns < 2 * kSecond; ns += 16'000) {
    Samples samples = all(-5);
    if (ns == spike) {
      samples[3] = 32767;
      samples[9] = -32768;
    }
    levels.push(ns, samples);
  }
  for (int l = 0; l < MinMaxLevels::kLevelCount; ++l) {
    const int shift = MinMaxLevels::kLevels[l].shift;
    int found = 0;
    for (std::uint64_t n = levels.begin(l); n < levels.end(l); ++n) {
      const MinMaxLevels::Stretch &stretch = levels.stretch(l, n);
      const bool holds = stretch.firstNs >> shift == spike >> shift;
      EXPECT_EQ(stretch.max[3], holds ? 32767 : -5) << "level " << l;
      EXPECT_EQ(stretch.min[9], holds ? -32768 : -5) << "level " << l;
      EXPECT_EQ(stretch.min[3], -5);
      EXPECT_EQ(stretch.max[9], -5);
      found += holds ? 1 : 0;
    }
    EXPECT_EQ(found, 1) << "level " << l;
  }
}

TEST(MinMaxLevelsTest, TheLevelDrawnFromFitsTwoStretchesOrMoreInAColumn) {
  struct Case {
    std::int64_t span;
    int columns;
  };
  for (const Case &c :
       {Case{kSecond, 7680}, Case{kSecond, 700}, Case{10 * kSecond, 1500}, Case{10 * kSecond, 300},
        Case{60 * kSecond, 3000}, Case{60 * kSecond, 260}}) {
    const int l = MinMaxLevels::levelFor(c.span, c.columns);
    const auto &level = MinMaxLevels::kLevels[l];
    const std::int64_t width = std::int64_t{1} << level.shift;
    const std::int64_t column = c.span / c.columns;
    SCOPED_TRACE(testing::Message() << c.span / kSecond << " s over " << c.columns);
    EXPECT_GE(level.keepNs, c.span);
    EXPECT_LE(2 * width, column);
    // ...and a few at most: the next level would have fitted otherwise.
    if (l + 1 < MinMaxLevels::kLevelCount && MinMaxLevels::kLevels[l + 1].keepNs >= c.span)
      EXPECT_GT(4 * 2 * width, column);
    else
      EXPECT_LE(column / width, 16);
  }
}

TEST(MinMaxLevelsTest, AFailedScanBreaksTheStretchOfTheNextScanAtEveryLevelAndItsColumn) {
  // 1000 scans a second for 3 s; the one at 1500 ms failed.
  MinMaxLevels levels;
  std::vector<Pushed> pushed;
  for (std::int64_t i = 0; i < 3000; ++i) {
    if (i == 1500) {
      levels.pushFailed();
      continue;
    }
    pushed.push_back({i * kMs, all(static_cast<std::int16_t>(i))});
    levels.push(pushed.back().ns, pushed.back().samples);
  }
  expectEveryLevelAgrees(levels, pushed);  // its samples are in no stretch
  for (int l = 0; l < MinMaxLevels::kLevelCount; ++l) {
    const int shift = MinMaxLevels::kLevels[l].shift;
    for (std::uint64_t n = levels.begin(l); n < levels.end(l); ++n) {
      const MinMaxLevels::Stretch &stretch = levels.stretch(l, n);
      EXPECT_EQ(stretch.broken, stretch.firstNs >> shift == (1501 * kMs) >> shift)
          << "level " << l << ", stretch from " << stretch.firstNs;
    }
  }
  for (const std::int64_t span : {2 * kSecond, 10 * kSecond}) {
    MinMaxColumns columns;
    columns.configure(100, span);
    columns.fold(levels);
    // The column of the broken stretch's first scan (at most one early).
    const int shift = MinMaxLevels::kLevels[columns.level()].shift;
    const std::int64_t first =
        levels
            .stretch(columns.level(),
                     levels.firstAtOrAfter(columns.level(), ((1501 * kMs) >> shift) << shift))
            .firstNs;
    int broken = 0;
    for (int x = 0; x < 100; ++x) {
      const MinMaxColumns::Column *column = columns.column(x);
      if (column == nullptr) continue;
      EXPECT_EQ(column->broken, column->index == first / columns.columnNs())
          << span / kSecond << " s, column " << x;
      broken += column->broken ? 1 : 0;
    }
    EXPECT_EQ(broken, 1) << span / kSecond << " s";
  }
}

TEST(MinMaxLevelsTest, EveryFailedScanIsCountedInTheStretchAndColumnOfItsTime) {
  // 20,000 scans a second for 3 s: in the first 2 s one scan in 50 failed,
  // in the last second only the one at 2.5 s, among 19,999 good ones; the
  // scans' clock starts at 1 s.
  constexpr std::int64_t kPeriod = kSecond / 20'000;
  MinMaxLevels levels;
  std::vector<std::int64_t> failed;
  MinMaxColumns asTheyCame;  // folded every 1000 scans, as a chart's frames do
  asTheyCame.configure(400, kSecond);
  for (std::int64_t i = 0; i < 60'000; ++i) {
    const std::int64_t ns = kSecond + i * kPeriod;
    if ((i < 40'000 && i % 50 == 49) || i == 50'000) {
      levels.pushFailed(ns);
      failed.push_back(ns);
    } else {
      levels.push(ns, all(static_cast<std::int16_t>(i % 1000)));
    }
    if (i % 1000 == 0) asTheyCame.fold(levels);
  }
  asTheyCame.fold(levels);
  EXPECT_EQ(levels.failures(), failed.size());
  EXPECT_EQ(levels.scans(), 60'000 - failed.size());
  // Each stretch counts the failures of its own time, at every level.
  for (int l = 0; l < MinMaxLevels::kLevelCount; ++l) {
    const int shift = MinMaxLevels::kLevels[l].shift;
    std::map<std::int64_t, std::uint32_t> expected;
    for (const std::int64_t ns : failed) {
      if (ns >= levels.stretch(l, levels.begin(l)).firstNs >> shift << shift)
        ++expected[ns >> shift];
    }
    std::uint64_t counted = 0;
    for (std::uint64_t n = levels.begin(l); n < levels.end(l); ++n) {
      const MinMaxLevels::Stretch &stretch = levels.stretch(l, n);
      const auto at = expected.find(stretch.firstNs >> shift);
      EXPECT_EQ(stretch.failures, at == expected.end() ? 0u : at->second)
          << "level " << l << ", stretch from " << stretch.firstNs;
      counted += stretch.failures;
    }
    std::uint64_t total = 0;
    for (const auto &[k, count] : expected) total += count;
    EXPECT_EQ(counted, total) << "level " << l;
  }
  // Over 1 s and 400 columns, 50 scans a column: every column of the first
  // 2 s holds one failure, those of the last second none but the one of
  // 2.5 s, whether folded as the scans came or all at once.
  MinMaxColumns atOnce;
  atOnce.configure(400, kSecond);
  atOnce.fold(levels);
  for (const MinMaxColumns *columns : {&asTheyCame, &atOnce}) {
    std::uint64_t failures = 0;
    std::uint64_t scans = 0;
    int marked = 0;
    for (int x = 0; x < columns->columns(); ++x) {
      const MinMaxColumns::Column *column = columns->column(x);
      if (column == nullptr) continue;
      failures += column->failures;
      scans += column->scans;
      if (column->failures == 0) continue;
      ++marked;
      const std::int64_t from = column->index * columns->columnNs();
      // A stretch belongs to the column of its first scan: at most one late.
      EXPECT_LE(std::abs(from - 3'500 * kMs), 2 * columns->columnNs()) << "column " << x;
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(failures, 1u);
    EXPECT_GE(scans, 19'000u);  // the last second's, a column or so at its start aside
  }
  // Looking back at the last half second of one failure in 50, 100 scans
  // a column: every column holds two.
  MinMaxColumns early;
  early.configure(100, kSecond / 2, 3 * kSecond);
  early.fold(levels);
  int columnsWithScans = 0;
  for (int x = 0; x < early.columns(); ++x) {
    const MinMaxColumns::Column *column = early.column(x);
    if (column == nullptr || column->scans == 0) continue;
    ++columnsWithScans;
    EXPECT_EQ(column->failures, 2u) << "column " << x;
  }
  EXPECT_GE(columnsWithScans, 99);
}

class MinMaxColumnsTest : public testing::Test {
 protected:
  // 1000 scans a second for 2 s, every channel at `level`, with channel 3
  // jumping to 32767 for the one scan at 1234 ms.
  void record(std::int16_t level) {
    for (std::int64_t i = 0; i < 2000; ++i) {
      Samples samples = all(level);
      if (i == 1234) samples[3] = 32767;
      levels.push(i * kMs, samples);
    }
  }
  MinMaxLevels levels;
  MinMaxColumns columns;
};

TEST_F(MinMaxColumnsTest, AOneScanSpikeShowsInItsColumnOnly) {
  record(-5);
  columns.configure(100, 1000 * kMs);  // the last second, 10 ms a column
  columns.fold(levels);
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
    levels.push(i * kMs, samples);
    if (i % 17 == 0) live.fold(levels);
  }
  live.fold(levels);
  columns.configure(37, 700 * kMs);
  columns.fold(levels);
  for (int x = 0; x < 37; ++x) {
    ASSERT_NE(live.column(x), nullptr);
    EXPECT_EQ(live.column(x)->index, columns.column(x)->index);
    EXPECT_EQ(live.column(x)->min, columns.column(x)->min) << x;
    EXPECT_EQ(live.column(x)->max, columns.column(x)->max) << x;
  }
}

TEST_F(MinMaxColumnsTest, ColumnsWithoutScansAreEmpty) {
  levels.push(0, all(1));
  levels.push(50 * kMs, all(2));  // nothing scanned between the two
  columns.configure(10, 100 * kMs);
  columns.fold(levels);
  // The newest column (x 9) starts at 50 ms, so x 4 starts at 0 ms.
  ASSERT_NE(columns.column(9), nullptr);
  EXPECT_EQ(columns.column(9)->min[0], 2);
  ASSERT_NE(columns.column(4), nullptr);
  EXPECT_EQ(columns.column(4)->max[0], 1);
  for (int x : {0, 3, 5, 8}) EXPECT_EQ(columns.column(x), nullptr) << x;
}

TEST_F(MinMaxColumnsTest, AGapInTheScansStaysAGapAtEverySpanAndWidth) {
  // 62,500 scans a second for 70 s, but none from 40 s to 41.5 s (the loop
  // held up, or failed scans left out).
  const std::int64_t gapFrom = 40 * kSecond;
  const std::int64_t gapTo = gapFrom + 1500 * kMs;
  for (std::int64_t ns = 0; ns < 70 * kSecond; ns += 16'000) {
    if (ns < gapFrom || ns >= gapTo) levels.push(ns, all(7));
    // The 1 s span looks at the gap while the finest levels still hold it.
    if (ns == gapTo + 800 * kMs) {
      for (const int width : {300, 1000, 7680}) {
        SCOPED_TRACE(testing::Message() << "1 s over " << width);
        columns.configure(width, kSecond);
        columns.fold(levels);
        for (int x = 0; x < width; ++x) {
          const std::int64_t from = (columns.newest() - (width - 1) + x) * columns.columnNs();
          const bool inGap = from >= gapFrom && from + columns.columnNs() <= gapTo;
          EXPECT_EQ(columns.column(x) == nullptr, inGap) << x;
        }
      }
    }
  }
  for (const std::int64_t span : {10 * kSecond, 60 * kSecond}) {
    for (const int width : {260, 1000, 7680}) {
      SCOPED_TRACE(testing::Message() << span / kSecond << " s over " << width);
      columns.configure(width, span);
      columns.fold(levels);
      int empty = 0;
      for (int x = 0; x < width; ++x) {
        const std::int64_t from = (columns.newest() - (width - 1) + x) * columns.columnNs();
        const bool inGap = from >= gapFrom && from + columns.columnNs() <= gapTo;
        if (from + columns.columnNs() <= 70 * kSecond - span) continue;  // before the span
        EXPECT_EQ(columns.column(x) == nullptr, inGap) << x;
        empty += columns.column(x) == nullptr ? 1 : 0;
      }
      if (span == 10 * kSecond) continue;  // the gap is older than 10 s
      EXPECT_GE(empty, 1);
    }
  }
}

TEST(MinMaxColumnsEmptyTest, NoScansNoColumns) {
  MinMaxLevels levels;
  MinMaxColumns columns;
  columns.configure(5, kMs);
  columns.fold(levels);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(columns.column(x), nullptr);
}

}  // namespace
}  // namespace halden
