// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's memory of the signals: the least and greatest sample of every
// channel in each stretch of time, kept at several widths of stretch as the
// scans arrive. A chart of any span and width then draws from the level
// whose stretches are a little narrower than its pixel columns, folding a
// few stretches a column, however many scans they hold: its cost is set by
// its width, not by the span or the scan rate. The memory is bounded by the
// levels' lengths in time, whatever the rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scan.h"

namespace halden {

class MinMaxLevels {
 public:
  // The scans of one stretch of time, [k << shift, (k + 1) << shift) in
  // steady-clock nanoseconds: the first one's time, which places them in the
  // chart (exactly where a stretch holds one scan, as at slow scan rates),
  // and the extremes of all of them. A stretch without scans is not kept, so
  // a time without scans (the loop held up, scans that failed) stays empty
  // at every level. A stretch is broken when a scan the board failed came
  // after the scan before its first one: the trace is not joined across it,
  // however short the gap. It counts the scans the board failed within it,
  // so one failure among thousands of good scans still shows; a stretch
  // that holds only failed scans has no samples (scans == 0) and its
  // extremes mean nothing.
  struct Stretch {
    std::int64_t firstNs = 0;
    Samples min{};
    Samples max{};
    bool broken = false;
    std::uint16_t failures = 0;  // at most 65,535 counted: a mark needs but one
    std::uint32_t scans = 0;
  };
  // The memory's bound below is set by this size: the counts fit in what
  // the first member's alignment leaves after the extremes.
  static_assert(sizeof(Stretch) == 80);
  struct Level {
    int shift;            // stretches of 2^shift ns
    std::int64_t keepNs;  // held for the longest span drawn from this level
  };
  // Each level's stretches are four times the one's before; the finest
  // serve only the short span, where they are needed for a wide window.
  static constexpr std::int64_t kSecond = 1'000'000'000;
  static constexpr std::array<Level, 7> kLevels = {{{15, kSecond},  // 32.8 us
                                                    {17, kSecond},
                                                    {19, 10 * kSecond},  // 524 us
                                                    {21, 60 * kSecond},
                                                    {23, 60 * kSecond},
                                                    {25, 60 * kSecond},
                                                    {27, 60 * kSecond}}};  // 134 ms
  static constexpr int kLevelCount = static_cast<int>(kLevels.size());

  MinMaxLevels();

  // In the loop, once per scan. Times must not go back.
  void push(std::int64_t ns, const Samples &samples);
  // In the loop, for a scan the board failed: it read nothing, and the
  // stretch of the next scan pushed is broken and counts the failure.
  void pushFailed() {
    ++failures_;
    ++uncounted_;
    breakNext_ = true;
  }
  // The same for a failed scan made at `ns`: it is counted in the stretch of
  // its own time (one holding failures alone where no scan fell), so the
  // chart marks where it failed even when the board never scans again.
  void pushFailed(std::int64_t ns);

  // Scans pushed so far (failed ones not included), the failed ones, and
  // the newest one's time, failed or not (0 before any).
  std::uint64_t scans() const { return scans_; }
  std::uint64_t failures() const { return failures_; }
  std::int64_t newest() const { return newest_; }

  // The level a chart of `columns` pixel columns over `spanNs` draws from:
  // of those kept for the span, the coarsest whose stretches fit a column at
  // least twice (the finest kept when none does, as in a window wider than
  // any screen).
  // `reachNs`: how far back from the newest scan the span starts, when it
  // does not end at the newest scan (a chart looking back in time).
  static int levelFor(std::int64_t spanNs, int columns, std::int64_t reachNs = 0);

  // A level's stretches, oldest first, numbered from 0 in the order made;
  // [begin, end) are held.
  std::uint64_t begin(int level) const { return rings_[level].first; }
  std::uint64_t end(int level) const { return rings_[level].first + rings_[level].size; }
  const Stretch &stretch(int level, std::uint64_t n) const;
  // The first stretch of the level held whose first scan is at or after `ns`.
  std::uint64_t firstAtOrAfter(int level, std::int64_t ns) const;

  std::size_t bytesHeld() const;

 private:
  // A level's stretches in a circular buffer that grows to the level's
  // bound and no further.
  struct Ring {
    std::vector<Stretch> cells;
    std::size_t head = 0;  // slot of the oldest
    std::size_t size = 0;
    std::size_t most = 0;     // the bound: keepNs spread over whole stretches
    std::uint64_t first = 0;  // number of the oldest
    // The i-th oldest; i < size. No division: this runs for every scan.
    std::size_t cell(std::size_t i) const {
      const std::size_t c = head + i;
      return c < cells.size() ? c : c - cells.size();
    }
    const Stretch &at(std::size_t i) const { return cells[cell(i)]; }
    Stretch &at(std::size_t i) { return cells[cell(i)]; }
    void append(const Stretch &stretch);
    void dropOldest();
  };

  // The stretch of `ns` at each level, made when it is not the newest one.
  template <typename Fill>
  void place(std::int64_t ns, Fill fill);

  std::array<Ring, kLevelCount> rings_;
  std::uint64_t scans_ = 0;
  std::uint64_t failures_ = 0;
  std::int64_t newest_ = 0;
  std::uint32_t uncounted_ = 0;  // failed scans without a time, counted with the next scan
  bool breakNext_ = false;       // a scan failed since the last one pushed
};

}  // namespace halden
