// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's memory of the signals: every scan of the last minute in a ring
// of fixed-size blocks, the memory bounded at any scan rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "scan.h"

namespace halden {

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

}  // namespace halden
