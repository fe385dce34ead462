// SPDX-License-Identifier: GPL-2.0-or-later
#include "min_max_levels.h"

#include <algorithm>
#include <limits>

namespace halden {
namespace {

// Copies in and out let the compiler take all sixteen channels at once
// (the stretch and the samples could otherwise overlap).
void widen(MinMaxLevels::Stretch &stretch, const Samples &samples) {
  Samples low = stretch.min;
  Samples high = stretch.max;
  const Samples in = samples;
  for (int c = 0; c < kChannels; ++c) {
    low[c] = std::min(low[c], in[c]);
    high[c] = std::max(high[c], in[c]);
  }
  stretch.min = low;
  stretch.max = high;
}

void count(MinMaxLevels::Stretch &stretch, std::uint32_t failures) {
  stretch.failures = static_cast<std::uint16_t>(std::min<std::uint32_t>(
      stretch.failures + failures, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

MinMaxLevels::MinMaxLevels() {
  for (int l = 0; l < kLevelCount; ++l) {
    rings_[l].most = static_cast<std::size_t>(kLevels[l].keepNs >> kLevels[l].shift) + 2;
  }
}

void MinMaxLevels::Ring::append(const Stretch &stretch) {
  if (size == most) dropOldest();
  if (size == cells.size()) {
    // Grown by doubling, up to the bound: a slow scan rate keeps little.
    std::vector<Stretch> grown(std::min(std::max<std::size_t>(2 * cells.size(), 64), most));
    for (std::size_t i = 0; i < size; ++i) grown[i] = at(i);
    cells = std::move(grown);
    head = 0;
  }
  at(size) = stretch;
  ++size;
}

void MinMaxLevels::Ring::dropOldest() {
  head = cell(1);
  --size;
  ++first;
}

template <typename Fill>
void MinMaxLevels::place(std::int64_t ns, Fill fill) {
  ns = std::max(ns, newest_);
  newest_ = ns;
  for (int l = 0; l < kLevelCount; ++l) {
    Ring &ring = rings_[l];
    const int shift = kLevels[l].shift;
    const bool same = ring.size > 0 && ring.at(ring.size - 1).firstNs >> shift == ns >> shift;
    if (!same) ring.append({.firstNs = ns});
    fill(ring.at(ring.size - 1));
    // Held while any of it lies within the level's length of the newest scan.
    const std::int64_t oldest = (ns - kLevels[l].keepNs) >> shift;
    while (ring.at(0).firstNs >> shift < oldest) ring.dropOldest();
  }
}

void MinMaxLevels::push(std::int64_t ns, const Samples &samples) {
  ++scans_;
  place(ns, [&](Stretch &stretch) {
    if (stretch.scans == 0) {  // the first samples it holds
      stretch.min = samples;
      stretch.max = samples;
    } else {
      widen(stretch, samples);
    }
    ++stretch.scans;
    stretch.broken = stretch.broken || breakNext_;
    count(stretch, uncounted_);
  });
  uncounted_ = 0;
  breakNext_ = false;
}

void MinMaxLevels::pushFailed(std::int64_t ns) {
  ++failures_;
  place(ns, [](Stretch &stretch) { count(stretch, 1); });
  // The next scan's stretch is not joined to the scans before this one.
  breakNext_ = true;
}

int MinMaxLevels::levelFor(std::int64_t spanNs, int columns, std::int64_t reachNs) {
  const std::int64_t columnNs = spanNs / std::max(columns, 1);
  int chosen = -1;
  for (int l = 0; l < kLevelCount; ++l) {
    if (kLevels[l].keepNs < std::max(spanNs, reachNs)) continue;
    if (chosen < 0 || (std::int64_t{2} << kLevels[l].shift) <= columnNs) chosen = l;
  }
  return chosen >= 0 ? chosen : kLevelCount - 1;
}

const MinMaxLevels::Stretch &MinMaxLevels::stretch(int level, std::uint64_t n) const {
  const Ring &ring = rings_[level];
  return ring.at(static_cast<std::size_t>(n - ring.first));
}

std::uint64_t MinMaxLevels::firstAtOrAfter(int level, std::int64_t ns) const {
  std::uint64_t low = begin(level);
  std::uint64_t high = end(level);
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (stretch(level, middle).firstNs < ns) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::size_t MinMaxLevels::bytesHeld() const {
  std::size_t bytes = 0;
  for (const Ring &ring : rings_) bytes += ring.cells.size() * sizeof(Stretch);
  return bytes;
}

}  // namespace halden
