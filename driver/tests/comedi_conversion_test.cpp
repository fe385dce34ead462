// SPDX-License-Identifier: LGPL-2.1-or-later
// The comedi backend's arithmetic between raw values and the programs'
// codes, case by case, and the eight-at-a-time path against the plain one.
#include "comedi/comedi_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace zebud::comedi {
namespace {

struct SampleCase {
  lsampl_t maxdata;
  lsampl_t raw;
  int16_t sample;
};

class SampleOf : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleOf, SpreadsZeroToMaxdataOverTheSignedRangeStepForStep) {
  const SampleCase &c = GetParam();
  EXPECT_EQ(sampleOf(c.raw, SampleScale::of(c.maxdata)), c.sample)
      << "raw " << c.raw << " of maxdata " << c.maxdata;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SampleOf,
    ::testing::Values(
        // 16 bits: the raw value less half the range.
        SampleCase{65535, 0, -32768}, SampleCase{65535, 32768, 0}, SampleCase{65535, 32767, -1},
        SampleCase{65535, 65535, 32767},
        // 12 bits: each step is 16 samples; mid-scale is 0, the top one step below 32768.
        SampleCase{4095, 0, -32768}, SampleCase{4095, 2048, 0}, SampleCase{4095, 2047, -16},
        SampleCase{4095, 4095, 32752},
        // 24 bits: the low 8 bits are dropped.
        SampleCase{16777215, 8388608, 0}, SampleCase{16777215, 255, -32768},
        SampleCase{16777215, 256, -32767}, SampleCase{16777215, 16777215, 32767},
        // 32 bits: maxdata + 1 does not fit the raw type.
        SampleCase{4294967295u, 2147483648u, 0}, SampleCase{4294967295u, 4294967295u, 32767},
        // A range that is no power of two: rounded down.
        SampleCase{999, 999, 32702}, SampleCase{999, 500, 0}, SampleCase{1, 1, 0},
        // A driver giving more than maxdata stops at the top, never wraps.
        SampleCase{4095, 5000, 32752}, SampleCase{65535, 65536, 32767},
        SampleCase{65535, 4294967295u, 32767}));

struct RawCase {
  lsampl_t maxdata;
  int32_t code;
  lsampl_t raw;
};

class RawOf : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawOf, PutsTheCodesStepsOnTheDevicesSteps) {
  const RawCase &c = GetParam();
  EXPECT_EQ(rawOf(c.code, c.maxdata), c.raw) << "code " << c.code << " on maxdata " << c.maxdata;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RawOf,
    ::testing::Values(
        // 16 bits: 16 raw steps a code, so 2048 is mid-scale (0 V on ±10 V).
        RawCase{65535, 0, 0}, RawCase{65535, 2048, 32768}, RawCase{65535, 1, 16},
        RawCase{65535, 4095, 65520},
        // 12 bits: the code itself.
        RawCase{4095, 1234, 1234}, RawCase{4095, 4095, 4095},
        // 8 bits: rounded to nearest, never above maxdata.
        RawCase{255, 2048, 128}, RawCase{255, 8, 1}, RawCase{255, 7, 0}, RawCase{255, 4095, 255},
        // 24 bits, and a range that is no power of two.
        RawCase{16777215, 1, 4096}, RawCase{999, 2048, 500}, RawCase{999, 4095, 999},
        // Codes outside 0..4095 stop at the ends.
        RawCase{65535, -5, 0}, RawCase{65535, 5000, 65520}, RawCase{4095, 2147483647, 4095}));

// A 16-bit code on the device and back: what a D/A output written with code
// c reads on an input of the same range is the sample the panel shows for c.
TEST(LoopBack, EveryCodeReadsBackAsTheSampleOfItsVolts) {
  for (int32_t code = 0; code <= 4095; ++code) {
    int16_t sample = sampleOf(rawOf(code, 65535), SampleScale::of(65535));
    ASSERT_EQ(sample, code * 16 - 32768) << "code " << code;
  }
}

// The fast path on whole and part scans, with values past 16 bits in some
// groups of eight, against the plain conversion channel by channel.
TEST(SamplesOf, SixteenBitPathMatchesThePlainOneForEveryLengthAndOverflow) {
  const SampleScale scale = SampleScale::of(65535);
  const std::array<SampleScale, 16> scales = [&] {
    std::array<SampleScale, 16> s;
    s.fill(scale);
    return s;
  }();
  std::vector<std::array<lsampl_t, 16>> scans = {
      {0, 1, 2, 32767, 32768, 32769, 65534, 65535, 100, 200, 300, 400, 500, 600, 700, 800},
      {65536, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 4294967295u},
      {1, 2, 3, 4, 5, 6, 7, 8, 70000, 9, 10, 11, 12, 13, 14, 15},
  };
  for (const auto &raw : scans) {
    for (unsigned count = 1; count <= 16; ++count) {
      std::array<int16_t, 16> fast{}, plain{};
      fast.fill(0x5555);
      plain.fill(0x5555);
      samplesOf(raw.data(), scales.data(), count, true, fast.data());
      for (unsigned k = 0; k < count; ++k) plain[k] = sampleOf(raw[k], scale);
      EXPECT_EQ(fast, plain) << count << " channels from " << raw[0];
    }
  }
}

// Every 16-bit raw value, from a buffer that starts off alignment as a
// read() into the middle of a scan may leave it, against the scan path.
TEST(SamplesOf, SixteenBitStreamPathMatchesTheScanPathForEveryValueAtAnyAlignment) {
  std::vector<unsigned char> bytes(1 + 65536 * sizeof(sampl_t));
  for (lsampl_t v = 0; v < 65536; ++v) {
    const auto raw = static_cast<sampl_t>(v);
    std::memcpy(bytes.data() + 1 + v * sizeof raw, &raw, sizeof raw);
  }
  std::vector<int16_t> stream(65536, 0x5555);
  samplesOfSixteenBitStream(bytes.data() + 1, stream.size(), stream.data());
  const std::array<SampleScale, 1> scale{SampleScale::of(65535)};
  for (lsampl_t v = 0; v < 65536; ++v) {
    int16_t scan = 0;
    samplesOf(&v, scale.data(), 1, true, &scan);
    ASSERT_EQ(stream[v], scan) << "raw " << v;
  }
  // Only `count` samples written.
  std::array<int16_t, 4> few{7, 7, 7, 7};
  samplesOfSixteenBitStream(bytes.data() + 1, 3, few.data());
  EXPECT_EQ(few, (std::array<int16_t, 4>{-32768, -32767, -32766, 7}));
}

TEST(SamplesOf, ChannelsOfDifferentResolutionEachUseTheirOwnScale) {
  const std::array<SampleScale, 3> scales{SampleScale::of(65535), SampleScale::of(4095),
                                          SampleScale::of(255)};
  const std::array<lsampl_t, 3> raw{32768, 2048, 255};
  std::array<int16_t, 3> samples{};
  samplesOf(raw.data(), scales.data(), 3, false, samples.data());
  EXPECT_EQ(samples, (std::array<int16_t, 3>{0, 0, 32512}));
}

}  // namespace
}  // namespace zebud::comedi
