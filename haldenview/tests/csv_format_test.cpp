// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's CSV text: the header and one exact line per scan.
#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "csv_format.h"
#include "support/files.h"

namespace halden {
namespace {

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

TEST(CsvTest, HeaderHasCommentsWithScalingAndStartThenTheColumnNames) {
  ScalingSettings scaling;
  scaling.adMax = 5;
  scaling.adMin = 0;
  scaling.adStep = 5.0f / 65536;
  // 2026-03-04T05:06:07.000089 UTC
  const std::vector<std::string> lines =
      testsupport::linesOf(csvHeader(scaling, 1772600767'000089));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  EXPECT_EQ(lines[1], "# start 2026-03-04T05:06:07.000089Z");
  EXPECT_EQ(lines[2], "# scaling ADMAX=5 ADMIN=0: volts = (code + 32768) * 0.000076293945 + 0");
  std::string names = "seconds";
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < 16; ++c) names += "," + std::string(kind) + std::to_string(c);
  }
  EXPECT_EQ(lines[3], names + ",input");
}

struct LineCase {
  const char *name;
  float adMax, adMin;
  std::int64_t sinceStartNs;
  std::int16_t sample;
  std::uint8_t input;
  const char *seconds, *code, *volts, *inputText;
};

void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.name;
}

class CsvLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CsvLineTest, OneLineOfExactNumbers) {
  const LineCase &c = GetParam();
  ScalingSettings scaling;
  scaling.adMax = c.adMax;
  scaling.adMin = c.adMin;
  scaling.adStep = (c.adMax - c.adMin) / 65536.0f;
  Scan scan;
  scan.samples.fill(c.sample);
  scan.input = c.input;
  std::string line;
  appendCsvLine(line, scaling, c.sinceStartNs, scan);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  const std::vector<std::string> fields = split(line, ',');
  ASSERT_EQ(fields.size(), 34u);
  EXPECT_EQ(fields[0], c.seconds);
  EXPECT_EQ(fields[1], c.code);
  EXPECT_EQ(fields[16], c.code);
  EXPECT_EQ(fields[17], c.volts);
  EXPECT_EQ(fields[32], c.volts);
  EXPECT_EQ(fields[33], c.inputText);
  float back = 0;
  std::from_chars(fields[17].data(), fields[17].data() + fields[17].size(), back);
  EXPECT_EQ(back, adToVolts(scaling, c.sample));  // reads back as the very value shown
}

INSTANTIATE_TEST_SUITE_P(Cases, CsvLineTest,
                         ::testing::Values(LineCase{"Zero", 10, -10, 0, 0, 0, "0.000000", "0", "0",
                                                    "0"},
                                           LineCase{"Lowest", 10, -10, 1'500'007'999, -32768, 1,
                                                    "1.500007", "-32768", "-10", "1"},
                                           LineCase{"Highest", 10, -10, 59'000'000'000, 32767, 0xA5,
                                                    "59.000000", "32767", "9.999695", "165"},
                                           LineCase{"OneStepBelowZero", 10, -10, 999, -1, 0xFF,
                                                    "0.000000", "-1", "-0.00030517578", "255"},
                                           LineCase{"OtherRange", 5, 0, 3'600'000'001'000, 0, 0x80,
                                                    "3600.000001", "0", "2.5", "128"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halden
