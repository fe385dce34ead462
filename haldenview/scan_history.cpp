// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan_history.h"

#include <algorithm>

namespace halden {

// Raising maxScans to at least kBlockScans means a request for, say, 100 scans still keeps 4096,
// so a whole block can fill before any block is let go.
ScanRing::ScanRing(std::int64_t keepNs, std::size_t maxScans)
    : keep_(keepNs), maxScans_(std::max(maxScans, kBlockScans)) {}

void ScanRing::push(std::int64_t ns, const Samples &samples) {
  // end_ - first_ counts the slots used from the front block's start; when it equals every slot
  // held, a new block is appended, reusing spare_ before allocating.
  if (end_ - first_ == blocks_.size() * kBlockScans) {
    blocks_.push_back(spare_ ? std::move(spare_) : std::make_unique<Block>());
  }
  Block &block = *blocks_.back();
  block.ns[offset(end_)] = ns;
  block.samples[offset(end_)] = samples;
  // After storing, the oldest scans are dropped until no more than maxScans_ are held and none is
  // older than keep_ before this scan's time.
  ++end_;
  while (end_ - begin_ > maxScans_ || time(begin_) < ns - keep_) ++begin_;
  // Each front block that begin_ has passed entirely is parked in spare_ and first_ moves on; e.g.
  // begin_ 4100 with first_ 0 lets block 0 go and sets first_ to 4096.
  while (begin_ - first_ >= kBlockScans) {
    spare_ = std::move(blocks_.front());
    blocks_.pop_front();
    first_ += kBlockScans;
  }
}

// Binary search over [begin_, end_), sound only because push times never go back; it returns end_
// when every held scan is older than ns.
std::uint64_t ScanRing::firstAtOrAfter(std::int64_t ns) const {
  std::uint64_t low = begin_;
  std::uint64_t high = end_;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (time(middle) < ns) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::size_t ScanRing::bytesHeld() const {
  // spare_ counts too: it stays allocated for reuse.
  return (blocks_.size() + (spare_ ? 1 : 0)) * sizeof(Block);
}

void MinMaxColumns::configure(int columns, std::int64_t spanNs) {
  // At least one column and a width of at least 1 ns keep add from dividing by zero; e.g. 600
  // columns over 60 s give 100 ms each.
  slots_.assign(static_cast<std::size_t>(std::max(columns, 1)), Column{});
  width_ = std::max<std::int64_t>(spanNs / static_cast<std::int64_t>(slots_.size()), 1);
  span_ = spanNs;
  newest_ = -1;
  fresh_ = true;
}

void MinMaxColumns::fold(const ScanRing &ring) {
  // After configure, folding starts at the first scan within span_ of the newest; otherwise it
  // resumes at folded_, or at begin() if those scans were let go meanwhile.
  std::uint64_t scan = std::max(folded_, ring.begin());
  if (fresh_ && ring.end() > ring.begin()) {
    scan = ring.firstAtOrAfter(ring.time(ring.end() - 1) - span_);
  }
  fresh_ = false;
  for (; scan < ring.end(); ++scan) add(ring.time(scan), ring.samples(scan));
  folded_ = ring.end();
}

void MinMaxColumns::add(std::int64_t ns, const Samples &samples) {
  // The slot is index modulo the column count: with 600 columns, index 1205 uses slot 5, the slot
  // index 605 used before it.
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
  // x = count - 1 maps to newest_; a slot still holding another index is stale and gives null.
  const std::int64_t index = newest_ - (count - 1) + x;
  if (newest_ < 0 || index < 0) return nullptr;
  const Column &column = slots_[static_cast<std::size_t>(index % count)];
  return column.index == index ? &column : nullptr;
}

}  // namespace halden
