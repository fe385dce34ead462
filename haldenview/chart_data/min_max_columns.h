// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's decimation: a span reduced to one minimum-to-maximum range per
// channel and pixel column, so that a spike one scan long is never lost
// between pixels. The columns are made from the stretches of one level of
// the chart's memory (min_max_levels.h), a few a column: starting over
// after a change of width or span costs a few stretches a column, however
// many scans the span holds, and each frame folds in the stretches that
// gained scans since the last.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "min_max_levels.h"

namespace halden {

// The newest `columns` stretches of `span / columns` each, with the least and
// greatest sample of every channel among the scans that fell in them. Columns
// lie on whole multiples of their width in time, so a stretch lands in the
// same column however late it is folded in, and only new stretches need
// folding. A stretch belongs to the column of its first scan: it is at most
// half a column wide, so a later scan in it is drawn at most one column
// early.
class MinMaxColumns {
 public:
  struct Column {
    std::int64_t index = -1;  // the column's start time / width; -1: no scans
    Samples min{};
    Samples max{};
    bool broken = false;         // a stretch in it is: the trace is not joined to it
    std::uint32_t scans = 0;     // none: only failed scans fell in it, min and max mean nothing
    std::uint32_t failures = 0;  // scans the board failed in it
  };

  // Starts over with this many columns over this span, ending at the newest
  // scan; or, given `endNs`, a span that ends there (a chart held still or
  // looking back), which later folds leave as it is.
  void configure(int columns, std::int64_t spanNs, std::optional<std::int64_t> endNs = {});
  // Folds in what the memory gained since the last fold (after configure():
  // all of the span).
  void fold(const MinMaxLevels &levels);

  int columns() const { return static_cast<int>(slots_.size()); }
  std::int64_t columnNs() const { return width_; }
  int level() const { return level_; }
  // The time index (start time / width) of the newest column; -1 before any scan.
  std::int64_t newest() const { return newest_; }
  // Column x from the left; the rightmost holds the newest scan. Null when
  // no scan fell in it.
  const Column *column(int x) const;

 private:
  // `counted`: the scans and failures of the stretch already in its column
  // (it was the newest one at the last fold).
  using Counts = std::pair<std::uint32_t, std::uint32_t>;
  void add(const MinMaxLevels::Stretch &stretch, Counts counted);

  std::vector<Column> slots_;  // by index modulo the column count
  std::int64_t width_ = 1;
  std::int64_t span_ = 0;
  int level_ = 0;
  std::optional<std::int64_t> end_;  // the span's end when it is not the newest scan
  std::int64_t newest_ = -1;         // index of the newest column
  std::uint64_t folded_ = 0;         // the newest stretch folded in, which may gain scans yet
  Counts foldedCounts_;              // its scans and failures then
  bool fresh_ = true;                // configured, nothing folded yet
};

}  // namespace halden
