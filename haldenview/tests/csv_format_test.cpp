// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's CSV text: the header, one exact line per scan, the gap
// comments, and what to record as the command line and the dialog read it.
#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "csv_format.h"
#include "record_choice.h"
#include "support/files.h"

namespace halden {
namespace {

// Splits with getline, so an empty text gives no parts and a trailing empty field after the last
// separator is dropped; the line checks below count 35 fields only because their input field is
// never empty.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Builds a channel set from a brace list, setting one member per entry, so a repeated channel
// leaves the same set.
ChannelSet channels(std::initializer_list<int> list) {
  ChannelSet set;
  for (const int c : list) set.set(c);
  return set;
}

// The start time is in microseconds since the epoch: its last six digits, 000089, come out as the
// fraction in the start line. A step of 5/65536 prints as 0.000076293945. The default choice names
// all sixteen channels, every scan and the input column.
TEST(CsvTest, HeaderHasCommentsWithScalingStartAndChoiceThenTheColumnNames) {
  ScalingSettings scaling;
  scaling.adMax = 5;
  scaling.adMin = 0;
  scaling.adStep = 5.0f / 65536;
  // 2026-03-04T05:06:07.000089 UTC
  const std::vector<std::string> lines =
      testsupport::linesOf(csvHeader(scaling, RecordChoice{}, 1772600767'000089));
  // Four comment lines and then the column names; the first line's text is only checked to begin
  // with "# ".
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  EXPECT_EQ(lines[1], "# start 2026-03-04T05:06:07.000089Z");
  EXPECT_EQ(lines[2],
            "# scaling ADMAX=5.0 ADMIN=0.0: volts = (code + 32768) * 0.000076293945 + 0.0");
  EXPECT_EQ(lines[3], "# recorded: channels 0-15 of every scan");
  std::string names = "scan,seconds";
  for (const char *kind : {"code", "volts"}) {
    for (int c = 0; c < 16; ++c) names += "," + std::string(kind) + std::to_string(c);
  }
  EXPECT_EQ(lines[4], names + ",input");
}

// Default scaling is -10..10 V. So code 1000 gives (1000 + 32768) * 20/65536 - 10 = 0.30517578.
// The time argument is in nanoseconds, and 2'000'000 prints as 0.002000.
TEST(CsvTest, TheChosenChannelsAndScansAreNamedAndAloneInTheLines) {
  const ScalingSettings scaling;
  const RecordChoice choice{channels({0, 1, 2, 3, 8}), 10};
  const std::vector<std::string> lines = testsupport::linesOf(csvHeader(scaling, choice, 0));
  // A run of chosen channels is written as a range, and 10 becomes "every 10th scan".
  EXPECT_EQ(lines[3], "# recorded: channels 0-3,8 of every 10th scan");
  EXPECT_EQ(lines[4],
            "scan,seconds,code0,code1,code2,code3,code8,volts0,volts1,volts2,volts3,volts8,input");
  // Only the chosen channels reach the line, codes first and then volts in the same order,
  // whatever the other samples hold.
  Scan scan;
  scan.number = 20;
  for (int c = 0; c < kChannels; ++c) scan.samples[c] = static_cast<std::int16_t>(c * 1000);
  scan.input = 3;
  std::string line;
  appendCsvLine(line, scaling, choice, 2'000'000, scan);
  EXPECT_EQ(line,
            "20,0.002000,0,1000,2000,3000,8000,0.0,0.30517578,0.61035156,0.91552734,2.4414062,3\n");
}

// Channel 0's code 0 gives 0.0 V and channel 7's -32768 gives -10.0 V. 1'000 ns prints as
// 0.000001. The input byte 0xff is left out along with its column.
TEST(CsvTest, WithoutAnInputPortTheInputByteIsNoColumn) {
  const ScalingSettings scaling;
  RecordChoice choice{channels({0, 7}), 1};
  choice.input = false;
  const std::vector<std::string> lines = testsupport::linesOf(csvHeader(scaling, choice, 0));
  EXPECT_EQ(lines[4], "scan,seconds,code0,code7,volts0,volts7");
  Scan scan;
  scan.number = 4;
  scan.samples[7] = -32768;
  scan.input = 0xff;
  std::string line;
  appendCsvLine(line, scaling, choice, 1'000, scan);
  EXPECT_EQ(line, "4,0.000001,0,-32768,0.0,-10.0\n");
}

// A nonzero inputStatus blanks the input field even though the byte still holds 0xa5, so the line
// ends in a bare comma.
TEST(CsvTest, AnInputByteWhoseReadFailedIsAnEmptyField) {
  const ScalingSettings scaling;
  const RecordChoice choice{channels({0}), 1};
  Scan scan;
  scan.number = 9;
  scan.input = 0xa5;  // what the failed read left
  scan.inputStatus = 7;
  std::string line;
  appendCsvLine(line, scaling, choice, 1'000, scan);
  EXPECT_EQ(line, "9,0.000001,0,0.0,\n");
}

// Ranges that a scaling file can no longer give (its reader refuses them)
// but that a writer must survive: each volts field is a number or empty.
struct NonFiniteCase {
  const char *what;
  float adMax, adMin, adStep;
  std::int16_t sample;
  const char *volts;
};

// With adStep infinite, the lowest code gives (0) * inf, which is NaN. Each such case must print
// an empty volts field. In the finite case the lowest code gives 0 * step + 0 = 0.0.
TEST(CsvTest, AVoltsFigureThatIsNoNumberIsAnEmptyField) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  for (const NonFiniteCase &c : {
           NonFiniteCase{"inf step, lowest code: 0 * inf", 3e38f, -3e38f, kInf, -32768, ""},
           NonFiniteCase{"inf step, code 0", 3e38f, -3e38f, kInf, 0, ""},
           NonFiniteCase{"-inf step, highest code", -3e38f, 3e38f, -kInf, 32767, ""},
           NonFiniteCase{"nan step", 10, -10, kNan, 5, ""},
           NonFiniteCase{"nan minimum", 10, kNan, 20.0f / 65536, 5, ""},
           NonFiniteCase{"huge but finite", 3e38f, 0, 3e38f / 65536, -32768, "0.0"},
       }) {
    ScalingSettings scaling;
    scaling.adMax = c.adMax;
    scaling.adMin = c.adMin;
    scaling.adStep = c.adStep;
    const RecordChoice choice{channels({2}), 1};
    Scan scan;
    scan.number = 1;
    scan.samples.fill(c.sample);
    scan.input = 7;
    std::string text = csvHeader(scaling, choice, 0);
    appendCsvLine(text, scaling, choice, 1'000, scan);
    const std::vector<std::string> lines = testsupport::linesOf(text);
    // Five header lines and the one scan line.
    ASSERT_EQ(lines.size(), 6u) << c.what;
    EXPECT_EQ(lines[5], "1,0.000001," + std::to_string(c.sample) + "," + c.volts + ",7") << c.what;
    // Searches the whole text, header included, so the scaling comment may not spell a non-finite
    // range either.
    for (const char *word : {"nan", "inf"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << c.what << ": " << text;
    }
  }
}

struct EveryCase {
  std::uint32_t every;
  const char *text;
};

// The suffix follows the last two digits, so 11 and 112 take "th" while 21 takes "st". A single
// channel is named alone, not as "5-5".
TEST(CsvTest, TheHeaderCountsTheScansRecordedInWords) {
  for (const EveryCase c : {EveryCase{1, "every scan"}, EveryCase{2, "every 2nd scan"},
                            EveryCase{3, "every 3rd scan"}, EveryCase{11, "every 11th scan"},
                            EveryCase{21, "every 21st scan"}, EveryCase{112, "every 112th scan"}}) {
    const RecordChoice choice{channels({5}), c.every};
    const std::vector<std::string> lines =
        testsupport::linesOf(csvHeader(ScalingSettings{}, choice, 0));
    EXPECT_EQ(lines[3], std::string("# recorded: channels 5 of ") + c.text);
  }
}

// Seconds are cut to whole microseconds, not rounded: 1'250'000'999 ns gives 1.250000, where
// rounding would give 1.250001. A count of one takes the singular "scan".
TEST(CsvTest, AGapLineSaysHowManyScansFromWhenAndWhy) {
  std::string out;
  appendGapLine(out, 3, 1'250'000'999, "zebADScan returned error code 7");
  appendGapLine(out, 1, 60'000'000'000, "why");
  EXPECT_EQ(out,
            "# gap: 3 scans from 1.250000 s: zebADScan returned error code 7\n"
            "# gap: 1 scan from 60.000000 s: why\n");
}

// An empty optional prints "unknown" in place of the count.
TEST(CsvTest, AGapOfScansTheDeviceCouldNotCountSaysUnknown) {
  std::string out;
  appendGapLine(out, std::nullopt, 2'000'000'000, "overrun");
  appendGapLine(out, std::optional<std::uint64_t>(1500), 0, "overrun");
  EXPECT_EQ(out,
            "# gap: unknown scans from 2.000000 s: overrun\n"
            "# gap: 1500 scans from 0.000000 s: overrun\n");
}

// The third member of the choice turns the input column off, as the column names below show.
TEST(CsvTest, AStreamsHeaderSaysItsRateAndStartBeforeTheColumnNames) {
  const RecordChoice choice{channels({2, 3}), 1, false};
  // 2026-03-04T05:06:07.000089 UTC
  const std::string plain = csvHeader(ScalingSettings{}, choice, 1772600767'000089);
  // The rate prints without a decimal point when it is whole, unlike volts.
  for (const auto &[rate, text] : {std::pair{250000.0, "250000"}, std::pair{0.5, "0.5"},
                                   std::pair{1e9 / 3, "333333333.3333333"}}) {
    const std::vector<std::string> lines =
        testsupport::linesOf(csvStreamHeader(ScalingSettings{}, choice, rate, 1772600767'000089));
    std::vector<std::string> expected = testsupport::linesOf(plain);
    // The stream header is the plain header with one line inserted just before the column names.
    expected.insert(expected.end() - 1, std::string("# hardware-timed at ") + text +
                                            " scans/s from 2026-03-04T05:06:07.000089Z");
    EXPECT_EQ(lines, expected) << text;
    EXPECT_EQ(lines.back(), "scan,seconds,code2,code3,volts2,volts3");
  }
}

struct LineCase {
  const char *name;
  float adMax, adMin;
  std::int64_t sinceStartNs;
  std::uint64_t number;
  std::int16_t sample;
  std::uint8_t input;
  const char *scan, *seconds, *code, *volts, *inputText;
};

// Lets googletest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.name;
}

class CsvLineTest : public ::testing::TestWithParam<LineCase> {};

// The default choice gives scan, seconds, 16 codes, 16 volts and the input byte: 35 fields. Fields
// 2 and 17 are codes 0 and 15, 18 and 33 are their volts, and 34 is the input byte in decimal
// (0xA5 gives 165). The Highest case shows the volts printed short: 32767 on ±10 V is
// 9.99969482421875, written 9.999695.
TEST_P(CsvLineTest, OneLineOfExactNumbers) {
  const LineCase &c = GetParam();
  ScalingSettings scaling;
  scaling.adMax = c.adMax;
  scaling.adMin = c.adMin;
  // The step is derived from the range as every case's scaling, so each case needs only its two
  // limits.
  scaling.adStep = (c.adMax - c.adMin) / 65536.0f;
  Scan scan;
  scan.number = c.number;
  scan.samples.fill(c.sample);
  scan.input = c.input;
  std::string line;
  appendCsvLine(line, scaling, RecordChoice{}, c.sinceStartNs, scan);
  // Each line carries its own newline, which is dropped before splitting.
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  const std::vector<std::string> fields = split(line, ',');
  ASSERT_EQ(fields.size(), 35u);
  EXPECT_EQ(fields[0], c.scan);
  EXPECT_EQ(fields[1], c.seconds);
  EXPECT_EQ(fields[2], c.code);
  EXPECT_EQ(fields[17], c.code);
  EXPECT_EQ(fields[18], c.volts);
  EXPECT_EQ(fields[33], c.volts);
  EXPECT_EQ(fields[34], c.inputText);
  float back = 0;
  // Parses the printed volts back into a float; equality with adToVolts shows the text loses
  // nothing.
  std::from_chars(fields[18].data(), fields[18].data() + fields[18].size(), back);
  EXPECT_EQ(back, adToVolts(scaling, c.sample));  // reads back as the very value shown
}

// Whole volts keep a decimal point, so that every volts column reads as
// floating point.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvLineTest,
    ::testing::Values(LineCase{"Zero", 10, -10, 0, 0, 0, 0, "0", "0.000000", "0", "0.0", "0"},
                      LineCase{"Lowest", 10, -10, 1'500'007'999, 7, -32768, 1, "7", "1.500007",
                               "-32768", "-10.0", "1"},
                      LineCase{"Highest", 10, -10, 59'000'000'000, 123456789012, 32767, 0xA5,
                               "123456789012", "59.000000", "32767", "9.999695", "165"},
                      LineCase{"OneStepBelowZero", 10, -10, 999, 1, -1, 0xFF, "1", "0.000000", "-1",
                               "-0.00030517578", "255"},
                      LineCase{"WholeNegative", 5, -5, 0, 2, -32768, 0, "2", "0.000000", "-32768",
                               "-5.0", "0"},
                      LineCase{"OtherRange", 5, 0, 3'600'000'001'000, 3, 0, 0x80, "3",
                               "3600.000001", "0", "2.5", "128"}),
    [](const auto &info) { return std::string(info.param.name); });

struct ListCase {
  const char *text;
  std::optional<ChannelSet> channels;
};

// Order, repeats and overlaps are accepted. Anything else refuses the whole list: an empty text,
// channel 16, a reversed range, a stray comma or dash, a sign, a space or hex.
TEST(RecordChoiceTest, ChannelListsAreReadWholeOrRefused) {
  for (const ListCase &c : {
           ListCase{"0-3,8", channels({0, 1, 2, 3, 8})},
           ListCase{"15", channels({15})},
           ListCase{"8,0-1,1", channels({0, 1, 8})},
           ListCase{"0-15", ChannelSet().set()},
           ListCase{"3-3", channels({3})},
           ListCase{"", std::nullopt},
           ListCase{"16", std::nullopt},
           ListCase{"0-16", std::nullopt},
           ListCase{"3-1", std::nullopt},
           ListCase{"1,", std::nullopt},
           ListCase{",1", std::nullopt},
           ListCase{"1,,2", std::nullopt},
           ListCase{"-1", std::nullopt},
           ListCase{"1-", std::nullopt},
           ListCase{"1-2-3", std::nullopt},
           ListCase{" 1", std::nullopt},
           ListCase{"0x1", std::nullopt},
           ListCase{"a", std::nullopt},
       }) {
    EXPECT_EQ(parseChannelList(c.text), c.channels) << c.text;
  }
}

// Only runs of three or more become ranges, so 0,1 and 14,15 stay as lists while 5,6,7 becomes
// 5-7.
TEST(RecordChoiceTest, ChannelListsAreWrittenShortestWithRanges) {
  EXPECT_EQ(channelListText(ChannelSet().set()), "0-15");
  EXPECT_EQ(channelListText(channels({0, 1, 2, 3, 8})), "0-3,8");
  EXPECT_EQ(channelListText(channels({0, 1, 5, 6, 7, 15})), "0,1,5-7,15");
  // Each text is already shortest, so reading and writing it gives the same text back.
  for (const char *text : {"0-3,8", "0,1,5-7,15", "2,4,6", "14,15"}) {
    EXPECT_EQ(channelListText(*parseChannelList(text)), text);
  }
}

struct BoardCase {
  ChannelSet chosen;
  int boardChannels;
  std::optional<ChannelSet> kept;
  const char *why;  // when refused
};

// Choosing all channels is trimmed to what the board has, but an explicit channel past the board
// refuses the whole choice. The message lists the missing channels and the board's own range in
// list text. A board with no channels has its own message. The reason stays empty whenever the
// choice is kept.
TEST(RecordChoiceTest, OnlyChannelsTheBoardHasAreRecorded) {
  for (const BoardCase &c : {
           BoardCase{ChannelSet().set(), 16, ChannelSet().set(), ""},
           BoardCase{ChannelSet().set(), 8, channels({0, 1, 2, 3, 4, 5, 6, 7}), ""},
           BoardCase{ChannelSet().set(), 1, channels({0}), ""},
           BoardCase{channels({0, 1, 2, 3}), 8, channels({0, 1, 2, 3}), ""},
           BoardCase{channels({7}), 8, channels({7}), ""},
           BoardCase{channels({0, 1, 2, 3, 12}), 8, std::nullopt,
                     "the board has no A/D channel 12 (it has 0-7)"},
           BoardCase{channels({8, 9, 10, 15}), 2, std::nullopt,
                     "the board has no A/D channel 8-10,15 (it has 0,1)"},
           BoardCase{ChannelSet().set(), 0, std::nullopt, "the board has no A/D channels"},
           BoardCase{channels({0}), 0, std::nullopt, "the board has no A/D channels"},
       }) {
    std::string why;
    // Labels each case as its chosen list and the board's channel count.
    const std::string what = channelListText(c.chosen) + " of " + std::to_string(c.boardChannels);
    EXPECT_EQ(channelsOnTheBoard(c.chosen, c.boardChannels, why), c.kept) << what;
    EXPECT_EQ(why, c.why) << what;
  }
}

// The accepted range is 1 to kMostEvery, which the third check shows to be 1000000000. One past
// that, a value past 32 bits, zero, signs, fractions and words are all refused.
TEST(RecordChoiceTest, EveryIsAWholeNumberFromOne) {
  EXPECT_EQ(parseEvery("1"), 1u);
  EXPECT_EQ(parseEvery("10"), 10u);
  EXPECT_EQ(parseEvery("1000000000"), kMostEvery);
  for (const char *bad : {"0", "", "-1", "1000000001", "4294967296", "1.5", "ten", "+2"}) {
    EXPECT_EQ(parseEvery(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace halden
