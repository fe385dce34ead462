// SPDX-License-Identifier: GPL-2.0-or-later
#include "min_max_columns.h"

#include <algorithm>

namespace halden {

void MinMaxColumns::configure(int columns, std::int64_t spanNs, std::optional<std::int64_t> endNs) {
  slots_.assign(static_cast<std::size_t>(std::max(columns, 1)), Column{});
  width_ = std::max<std::int64_t>(spanNs / static_cast<std::int64_t>(slots_.size()), 1);
  span_ = spanNs;
  end_ = endNs;
  level_ = MinMaxLevels::levelFor(spanNs, this->columns());
  newest_ = -1;
  fresh_ = true;
}

void MinMaxColumns::fold(const MinMaxLevels &levels) {
  if (end_) {
    // Once: what comes later lies past the end.
    if (!fresh_) return;
    fresh_ = false;
    // A level that still holds the span's start, however long ago.
    level_ = MinMaxLevels::levelFor(span_, columns(), levels.newest() - (*end_ - span_));
    newest_ = (*end_ - 1) / width_;
    const std::uint64_t end = levels.end(level_);
    for (std::uint64_t n = levels.firstAtOrAfter(level_, *end_ - span_); n < end; ++n) {
      const MinMaxLevels::Stretch &stretch = levels.stretch(level_, n);
      if (stretch.firstNs >= *end_) break;
      add(stretch, {});
    }
    return;
  }
  const bool fresh = fresh_;
  std::uint64_t n = std::max(folded_, levels.begin(level_));
  if (fresh) n = levels.firstAtOrAfter(level_, levels.newest() - span_);
  fresh_ = false;
  const std::uint64_t end = levels.end(level_);
  for (; n < end; ++n) {
    // Folded again, the newest stretch of the last fold adds to the counts
    // only what it gained since.
    const bool again = !fresh && n == folded_;
    add(levels.stretch(level_, n), again ? foldedCounts_ : Counts{});
  }
  // The newest stretch goes on gaining scans until time moves past it.
  if (end > levels.begin(level_)) {
    folded_ = end - 1;
    const MinMaxLevels::Stretch &newest = levels.stretch(level_, folded_);
    foldedCounts_ = {newest.scans, newest.failures};
  } else {
    folded_ = end;
    foldedCounts_ = {};
  }
}

void MinMaxColumns::add(const MinMaxLevels::Stretch &stretch, Counts counted) {
  const std::int64_t index = stretch.firstNs / width_;
  const auto count = static_cast<std::int64_t>(slots_.size());
  if (index <= newest_ - count) return;  // older than every column
  newest_ = std::max(newest_, index);
  Column &column = slots_[static_cast<std::size_t>(index % count)];
  if (column.index != index) {  // a column's slot last held one a full width ago
    column.index = index;
    column.min = stretch.min;
    column.max = stretch.max;
    column.broken = stretch.broken;
    column.scans = stretch.scans;
    column.failures = stretch.failures;
    return;
  }
  column.broken = column.broken || stretch.broken;
  column.failures += stretch.failures - counted.second;
  if (stretch.scans == 0) return;  // failed scans alone: no samples
  if (column.scans == 0) {
    column.min = stretch.min;
    column.max = stretch.max;
  }
  column.scans += stretch.scans - counted.first;
  for (int c = 0; c < kChannels; ++c) {
    column.min[c] = std::min(column.min[c], stretch.min[c]);
    column.max[c] = std::max(column.max[c], stretch.max[c]);
  }
}

const MinMaxColumns::Column *MinMaxColumns::column(int x) const {
  const auto count = static_cast<std::int64_t>(slots_.size());
  const std::int64_t index = newest_ - (count - 1) + x;
  if (newest_ < 0 || index < 0) return nullptr;
  const Column &column = slots_[static_cast<std::size_t>(index % count)];
  return column.index == index ? &column : nullptr;
}

}  // namespace halden
