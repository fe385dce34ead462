// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's memory of the signals: every scan of the last minute in a ring
// of fixed-size blocks, and its reduction to one minimum-to-maximum range per
// channel and pixel column, so that a spike one scan long is never lost
// between pixels and drawing costs the same whatever the scan rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "board.h"

namespace halden {

using Samples = std::array<std::int16_t, kChannels>;

// Scans in acquisition order, each with its time (steady-clock nanoseconds).
// Scans older than `keep` before the newest are let go, and so is the oldest
// once `maxScans` are held, which bounds the memory at any scan rate.
class ScanRing {
 public:
  static constexpr std::size_t kBlockScans = 4096;

  ScanRing(std::int64_t keepNs, std::size_t maxScans);

  // Times must not go back.
  void push(std::int64_t ns, const Samples &samples);

  // Scans are numbered from 0 in the order pushed; [begin, end) are held.
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::int64_t time(std::uint64_t scan) const { return at(scan).ns[offset(scan)]; }
  const Samples &samples(std::uint64_t scan) const { return at(scan).samples[offset(scan)]; }
  // The first scan held at or after `ns`.
  std::uint64_t firstAtOrAfter(std::int64_t ns) const;

  std::size_t bytesHeld() const;

 private:
  struct Block {
    std::array<std::int64_t, kBlockScans> ns;
    std::array<Samples, kBlockScans> samples;
  };
  const Block &at(std::uint64_t scan) const { return *blocks_[(scan - first_) / kBlockScans]; }
  static std::size_t offset(std::uint64_t scan) { return scan % kBlockScans; }

  std::int64_t keep_;
  std::size_t maxScans_;
  std::deque<std::unique_ptr<Block>> blocks_;
  std::unique_ptr<Block> spare_;  // the block let go last, reused next
  std::uint64_t first_ = 0;       // number of the first scan of blocks_.front()
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

// The newest `columns` stretches of `span / columns` each, with the least and
// greatest sample of every channel among the scans that fell in them. Columns
// lie on whole multiples of their width in time, so a scan lands in the same
// column however late it is folded in, and only new scans need folding.
class MinMaxColumns {
 public:
  struct Column {
    std::int64_t index = -1;  // the column's start time / width; -1: no scans
    Samples min{};
    Samples max{};
  };

  // Starts over with this many columns over this span.
  void configure(int columns, std::int64_t spanNs);
  // Folds in the ring's scans not folded in yet (after configure(): all
  // those of the span).
  void fold(const ScanRing &ring);

  int columns() const { return static_cast<int>(slots_.size()); }
  std::int64_t columnNs() const { return width_; }
  // The time index (start time / width) of the newest column; -1 before any scan.
  std::int64_t newest() const { return newest_; }
  // Column x from the left; the rightmost holds the newest scan. Null when
  // no scan fell in it.
  const Column *column(int x) const;

 private:
  void add(std::int64_t ns, const Samples &samples);

  std::vector<Column> slots_;  // by index modulo the column count
  std::int64_t width_ = 1;
  std::int64_t span_ = 0;
  std::int64_t newest_ = -1;  // index of the newest column
  std::uint64_t folded_ = 0;  // the next scan to fold in
  bool fresh_ = true;         // configured, nothing folded yet
};

}  // namespace halden
