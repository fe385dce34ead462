// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan_ring.h"

#include <algorithm>

namespace halden {

// maxScans below kBlockScans is raised to it, so one whole block fills before any is let go.
ScanRing::ScanRing(std::int64_t keepNs, std::size_t maxScans)
    : keep_(keepNs), maxScans_(std::max(maxScans, kBlockScans)) {}

void ScanRing::push(std::int64_t ns, const Samples &samples) {
  // A full set of blocks gets one more, the last block let go reused when there is one.
  if (end_ - first_ == blocks_.size() * kBlockScans) {
    blocks_.push_back(spare_ ? std::move(spare_) : std::make_unique<Block>());
  }
  Block &block = *blocks_.back();
  block.ns[offset(end_)] = ns;
  block.samples[offset(end_)] = samples;
  ++end_;
  while (end_ - begin_ > maxScans_ || time(begin_) < ns - keep_) ++begin_;
  // Blocks wholly before begin_ are parked in spare_, first_ advancing a block's worth each.
  while (begin_ - first_ >= kBlockScans) {
    spare_ = std::move(blocks_.front());
    blocks_.pop_front();
    first_ += kBlockScans;
  }
}

// Binary search, relying on times that never go back; end_ when all are older.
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
  return (blocks_.size() + (spare_ ? 1 : 0)) * sizeof(Block);
}

}  // namespace halden
