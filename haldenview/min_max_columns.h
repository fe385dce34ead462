// SPDX-License-Identifier: GPL-2.0-or-later
// The chart's decimation: the scans of a span reduced to one minimum-to-
// maximum range per channel and pixel column, so that a spike one scan long
// is never lost between pixels. Each scan is folded in once, as it arrives;
// drawing then costs per column, not per scan.
#pragma once

#include <cstdint>
#include <vector>

#include "scan_ring.h"

namespace halden {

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
