// SPDX-License-Identifier: GPL-2.0-or-later
// The library's comedi backend on the kernel's comedi_test driver through
// Debian's libcomedi0, run in the test machine (checks.sh) with
// ZEBUD_BACKEND=comedi and ZEBUD_COMEDI naming the device. comedi_test has
// 8 analog inputs and 8 analog outputs, 16-bit; an input reads the last
// value written to the output of the same number.
#include <gtest/gtest.h>

#include <array>

#include "zebud.h"

namespace {

class ComediTestDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    BoardConfigBlock block{};
    block.base = 0x280;
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_OK);
  }
  void TearDown() override { zebFree(); }

  int scan(uint8_t low, uint8_t high, std::array<int16_t, 16> &samples) {
    ADScanRecord record{};
    record.lowChannel = low;
    record.highChannel = high;
    return zebADScan(handle_, &record, samples.data());
  }

  int convert(const std::array<int32_t, 8> &codes) {
    std::array<int32_t, 16> values{};
    DAScanRecord record{};
    record.codes = values.data();
    for (size_t ch = 0; ch < codes.size(); ++ch) {
      record.enable[ch] = 1;
      values[ch] = codes[ch];
    }
    return zebDAConvertScan(handle_, &record);
  }

  BoardHandle handle_ = 0;
};

TEST_F(ComediTestDriver, ScansTheEightInputsAndRefusesChannelsItLacks) {
  std::array<int16_t, 16> samples{};
  EXPECT_EQ(scan(0, 7, samples), ZEB_OK);
  EXPECT_EQ(scan(0, 15, samples), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(scan(7, 8, samples), ZEB_ERR_ARGUMENT);
}

TEST_F(ComediTestDriver, OutputsAtTheEndsOfTheirRangeReadBackAtTheEndsOfTheInputs) {
  ASSERT_EQ(convert({0, 4095, 0, 4095, 0, 4095, 0, 4095}), ZEB_OK);
  std::array<int16_t, 16> samples{};
  ASSERT_EQ(scan(0, 7, samples), ZEB_OK);
  for (int ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(samples[static_cast<size_t>(ch)], ch % 2 == 0 ? -32768 : 32767) << "channel " << ch;
  }
}

}  // namespace
