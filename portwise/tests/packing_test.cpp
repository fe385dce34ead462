// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "board.h"

namespace portwise {
namespace {

BoardImage withProtocols(const std::array<std::int32_t, kPortCount> &codes) {
  BoardImage image;
  for (int n = 0; n < kPortCount; ++n) image.ports[n].protocol = codes[n];
  return image;
}

struct PackCase {
  const char *what;
  std::array<std::int32_t, kPortCount> codes;
  std::uint8_t low;
  std::uint8_t high;
};

// Codes are not masked: what does not fit spills into the next ports' bits,
// and past bit 7 of each byte it is lost.
const PackCase kPackCases[] = {
    {"board example", {0, 1, 3, 0, 3, 3, 0, 1}, 0x34, 0x4F},
    {"all RS485", {3, 3, 3, 3, 3, 3, 3, 3}, 0xFF, 0xFF},
    {"code 2 kept", {2, 0, 0, 0, 0, 0, 0, 2}, 0x02, 0x80},
    {"code 4 spills into the next port", {4, 0, 0, 0, 4, 0, 0, 0}, 0x04, 0x04},
    {"past bit 7 is lost", {0, 0, 0, 4, 0, 0, 0, 5}, 0x00, 0x40},
    {"negative code fills the byte", {-1, 0, 0, 0, 0, 0, 0, 0}, 0xFF, 0x00},
    {"huge code", {INT32_MAX, 0, 0, 0, 0, 0, 0, INT32_MIN}, 0xFF, 0x00},
};

TEST(Packing, PacksTwoBitsPerPortWithoutMasking) {
  for (const PackCase &c : kPackCases) {
    const PackedProtocols packed = packProtocols(withProtocols(c.codes));
    EXPECT_EQ(packed.low, c.low) << c.what;
    EXPECT_EQ(packed.high, c.high) << c.what;
  }
}

TEST(Packing, UnpackingGivesTheCodesBack) {
  const std::array<std::int32_t, kPortCount> codes{0, 1, 3, 0, 3, 3, 0, 1};
  const PackedProtocols packed{0x34, 0x4F};
  for (int n = 0; n < kPortCount; ++n) EXPECT_EQ(unpackProtocol(packed, n), codes[n]) << n;
  // Every port reads only its own two bits.
  for (int n = 0; n < kPortCount; ++n) {
    EXPECT_EQ(unpackProtocol({0xFF, 0xFF}, n), 3) << n;
    EXPECT_EQ(unpackProtocol({0x00, 0x00}, n), 0) << n;
  }
  EXPECT_EQ(unpackProtocol({0x08, 0x00}, 1), 2);
  EXPECT_EQ(unpackProtocol({0x00, 0x80}, 7), 2);
}

TEST(Packing, ProtocolNames) {
  const struct {
    std::int32_t code;
    const char *name;
  } cases[] = {{0, "RS232"}, {1, "RS422"},  {2, "RS485"},
               {3, "RS485"}, {-1, "RS485"}, {99, "RS485"}};
  for (const auto &c : cases) EXPECT_STREQ(protocolName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace portwise
