// SPDX-License-Identifier: LGPL-2.1-or-later
// The Halden data-acquisition board: 16 A/D channels fed by simulated
// signals, 4 D/A channels, one digital output and one digital input port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "sim/clock.h"
#include "sim/daq_stream.h"
#include "sim/json_read.h"
#include "zebud.h"

namespace zebud::sim {

struct ConstantSignal {
  int16_t sample = 0;
};
// A D/A output wired back to this A/D input.
struct DaSignal {
  unsigned channel = 0;
};
struct WaveSignal {
  enum class Shape { kSine, kTriangle, kSquare } shape = Shape::kSine;
  int64_t amplitude = 0;
  int64_t periodMs = 1000;
  int64_t offset = 0;
};
using Signal = std::variant<ConstantSignal, DaSignal, WaveSignal>;

struct DaqBoard {
  static constexpr unsigned kAdChannels = 16;
  static constexpr unsigned kDaChannels = 4;
  static constexpr uint16_t kDaMax = 4095;

  BoardRef ref;
  uint8_t type = ZEB_BOARD_HALDEN;
  uint16_t base = 0;
  std::array<Signal, kAdChannels> ad{};
  std::optional<uint8_t> dioIn;  // nullopt: "loopback", port 1 reads what port 0 drives
  uint32_t adRate = 100000;      // samples per second
  std::array<uint16_t, kDaChannels> da{2048, 2048, 2048, 2048};
  uint8_t dioOut = 0;
  int initStatus = 0;
  // Every Nth A/D scan fails with ZEB_ERR_IO, as a board that misses a
  // conversion now and then does; nullopt: none fails.
  std::optional<uint64_t> adFailEvery;

  // The A/D scans asked for since the library was opened (run-time only).
  uint64_t scans = 0;

  // When the converter is done with the scans asked so far (run-time only).
  ScanPacer pacer;
  // The stream on the board's own clock, when one runs (run-time only).
  DaqStream stream;

  // Channels low..high (checked by the caller), paced to ad_rate; a scan
  // that fails (ad_fail_every) returns its status, the samples left as they
  // were.
  int scan(const ADScanRecord &record, int16_t *samples, const SimClock &clock);
  int16_t sample(unsigned channel, SimClock::Duration sinceOpen) const;
  // On success edit holds the change to keep in the boards file: every
  // enabled channel, or the output port's byte, also when this board held
  // them already (the file is what says whether they need saving).
  int convert(const DAScanRecord &record, std::optional<Edit> &edit);
  int output(uint8_t port, uint8_t value, std::optional<Edit> &edit);
  int input(uint8_t port, uint8_t *value) const;
};

DaqBoard parseDaqBoard(const Json &j, const std::string &where, size_t index);

}  // namespace zebud::sim
