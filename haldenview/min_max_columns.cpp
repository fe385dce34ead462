// SPDX-License-Identifier: GPL-2.0-or-later
#include "min_max_columns.h"

#include <algorithm>

namespace halden {

void MinMaxColumns::configure(int columns, std::int64_t spanNs) {
  // There is always at least one slot, and a column is at least one nanosecond wide: 10 s over 800
  // columns gives 12,500,000 ns each.
  slots_.assign(static_cast<std::size_t>(std::max(columns, 1)), Column{});
  width_ = std::max<std::int64_t>(spanNs / static_cast<std::int64_t>(slots_.size()), 1);
  span_ = spanNs;
  level_ = MinMaxLevels::levelFor(spanNs, this->columns());
  // No column holds scans yet, and the next fold starts at the span's start, not where the last
  // fold stopped.
  newest_ = -1;
  fresh_ = true;
}

void MinMaxColumns::fold(const MinMaxLevels &levels) {
  std::uint64_t n = std::max(folded_, levels.begin(level_));
  if (fresh_) n = levels.firstAtOrAfter(level_, levels.newest() - span_);
  fresh_ = false;
  const std::uint64_t end = levels.end(level_);
  // Folding a stretch again only repeats min and max over the same samples, so the stretch left
  // open last time is simply folded again.
  for (; n < end; ++n) add(levels.stretch(level_, n));
  // The newest stretch goes on gaining scans until time moves past it.
  folded_ = end > levels.begin(level_) ? end - 1 : end;
}

void MinMaxColumns::add(const MinMaxLevels::Stretch &stretch) {
  const std::int64_t index = stretch.firstNs / width_;
  const auto count = static_cast<std::int64_t>(slots_.size());
  // With 800 columns and the newest at 1000, index 200 and below lie left of the window and are
  // dropped.
  if (index <= newest_ - count) return;  // older than every column
  newest_ = std::max(newest_, index);
  Column &column = slots_[static_cast<std::size_t>(index % count)];
  if (column.index != index) {  // a column's slot last held one a full width ago
    column.index = index;
    column.min = stretch.min;
    column.max = stretch.max;
    column.broken = stretch.broken;
    return;
  }
  // One failed stretch marks the whole column broken.
  column.broken = column.broken || stretch.broken;
  for (int c = 0; c < kChannels; ++c) {
    column.min[c] = std::min(column.min[c], stretch.min[c]);
    column.max[c] = std::max(column.max[c], stretch.max[c]);
  }
}

const MinMaxColumns::Column *MinMaxColumns::column(int x) const {
  const auto count = static_cast<std::int64_t>(slots_.size());
  // The rightmost x, count minus one, maps to the newest index: with 800 columns and the newest at
  // 1000, x 0 is index 201.
  const std::int64_t index = newest_ - (count - 1) + x;
  if (newest_ < 0 || index < 0) return nullptr;
  const Column &column = slots_[static_cast<std::size_t>(index % count)];
  return column.index == index ? &column : nullptr;
}

}  // namespace halden
