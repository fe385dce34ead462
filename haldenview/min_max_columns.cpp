// SPDX-License-Identifier: GPL-2.0-or-later
#include "min_max_columns.h"

#include <algorithm>

namespace halden {

void MinMaxColumns::configure(int columns, std::int64_t spanNs) {
  slots_.assign(static_cast<std::size_t>(std::max(columns, 1)), Column{});
  width_ = std::max<std::int64_t>(spanNs / static_cast<std::int64_t>(slots_.size()), 1);
  span_ = spanNs;
  newest_ = -1;
  fresh_ = true;
}

void MinMaxColumns::fold(const ScanRing &ring) {
  std::uint64_t scan = std::max(folded_, ring.begin());
  if (fresh_ && ring.end() > ring.begin()) {
    scan = ring.firstAtOrAfter(ring.time(ring.end() - 1) - span_);
  }
  fresh_ = false;
  for (; scan < ring.end(); ++scan) add(ring.time(scan), ring.samples(scan));
  folded_ = ring.end();
}

void MinMaxColumns::add(std::int64_t ns, const Samples &samples) {
  const std::int64_t index = ns / width_;
  const auto count = static_cast<std::int64_t>(slots_.size());
  if (index <= newest_ - count) return;  // older than every column
  newest_ = std::max(newest_, index);
  Column &column = slots_[static_cast<std::size_t>(index % count)];
  if (column.index != index) {  // a column's slot last held one a full width ago
    column.index = index;
    column.min = samples;
    column.max = samples;
    return;
  }
  for (int c = 0; c < kChannels; ++c) {
    column.min[c] = std::min(column.min[c], samples[c]);
    column.max[c] = std::max(column.max[c], samples[c]);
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
