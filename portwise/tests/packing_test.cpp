// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "board.h"
#include "support/case_names.h"

namespace portwise {
namespace {

using testsupport::ByWhat;
using testsupport::PrintTo;

// Builds an image that differs from a default BoardImage only in each port's protocol code, so
// packProtocols sees nothing but the codes under test.
BoardImage withProtocols(const std::array<std::int32_t, kPortCount> &codes) {
  BoardImage image;
  for (int n = 0; n < kPortCount; ++n) image.ports[n].protocol = codes[n];
  return image;
}

// One packing case: eight codes, one per port, and the two bytes they should pack into; what is
// the case's label.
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

class Packing : public ::testing::TestWithParam<PackCase> {};

// Port n's code goes into bits 2n to 2n+1, with ports 0 to 3 in low and ports 4 to 7 in high. For
// example, {0,1,3,0} gives 0x04|0x30 = 0x34.
TEST_P(Packing, PacksTwoBitsPerPortWithoutMasking) {
  const PackCase &c = GetParam();
  const PackedProtocols packed = packProtocols(withProtocols(c.codes));
  EXPECT_EQ(packed.low, c.low);
  EXPECT_EQ(packed.high, c.high);
}

INSTANTIATE_TEST_SUITE_P(Codes, Packing, ::testing::ValuesIn(kPackCases), ByWhat());

TEST(Unpacking, GivesTheCodesBack) {
  const std::array<std::int32_t, kPortCount> codes{0, 1, 3, 0, 3, 3, 0, 1};
  const PackedProtocols packed{0x34, 0x4F};
  // Takes the board example's bytes back apart: 0x34 yields 0,1,3,0 and 0x4F yields 3,3,0,1.
  for (int n = 0; n < kPortCount; ++n) EXPECT_EQ(unpackProtocol(packed, n), codes[n]) << n;
  // Every port reads only its own two bits.
  for (int n = 0; n < kPortCount; ++n) {
    EXPECT_EQ(unpackProtocol({0xFF, 0xFF}, n), 3) << n;
    EXPECT_EQ(unpackProtocol({0x00, 0x00}, n), 0) << n;
  }
  // 0x08 sets only bits 2 and 3 as binary 10, which is port 1's pair, so the code is 2.
  EXPECT_EQ(unpackProtocol({0x08, 0x00}, 1), 2);
  // In high, 0x80 is bits 6 and 7, which is port 7's pair, so the code is 2.
  EXPECT_EQ(unpackProtocol({0x00, 0x80}, 7), 2);
}

struct NameCase {
  std::int32_t code;
  const char *name;
};

class ProtocolName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProtocolName, NamesEveryCode) {
  EXPECT_STREQ(protocolName(GetParam().code), GetParam().name);
}

// Only 0 and 1 get their own names. Codes 2 and 3, negative codes and out-of-range codes all read
// RS485.
INSTANTIATE_TEST_SUITE_P(Codes, ProtocolName,
                         ::testing::Values(NameCase{0, "RS232"}, NameCase{1, "RS422"},
                                           NameCase{2, "RS485"}, NameCase{3, "RS485"},
                                           NameCase{-1, "RS485"}, NameCase{99, "RS485"}),
                         [](const auto &info) {
                           // Test names may not hold '-', so -1 becomes "Minus1" while 99 stays
                           // "99".
                           const std::int32_t code = info.param.code;
                           return (code < 0 ? "Minus" : "") +
                                  std::to_string(code < 0 ? -code : code);
                         });

}  // namespace
}  // namespace portwise
