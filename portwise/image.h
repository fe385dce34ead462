// SPDX-License-Identifier: GPL-2.0-or-later
// The serial board's configuration in memory (the BoardImage) and the
// packing of its protocol codes as the board keeps them.
#pragma once

#include <array>
#include <cstdint>

namespace portwise {

inline constexpr int kPortCount = 8;
// The board decodes eight I/O ports from its base: the last base whose ports
// all lie below 0x10000.
inline constexpr std::uint32_t kLastBase = 0xFFFF - 7;

struct PortConfig {
  std::int32_t address = 0;    // I/O address; the board keeps address >> 3 in one byte
  std::int32_t interrupt = 0;  // the board keeps one byte
  std::int32_t protocol = 0;   // 0 RS232, 1 RS422, 3 RS485; two bits on the board
};

struct BoardImage {
  std::uint32_t base = 0;  // 0: no base address given yet
  std::array<PortConfig, kPortCount> ports{};
  bool loaded = false;  // a whole configuration came in; never cleared
};

// Protocol codes packed two bits per port: ports 0..3 in the low byte,
// ports 4..7 in the high byte. Codes are not masked first, so a code above 3
// spills into the following ports' bits (and past bit 7 is lost).
struct PackedProtocols {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
};
PackedProtocols packProtocols(const BoardImage &image);
std::int32_t unpackProtocol(PackedProtocols packed, int port);
// The protocol's name on screen and in files: 0 RS232, 1 RS422, else RS485.
const char *protocolName(std::int32_t protocol);

}  // namespace portwise
