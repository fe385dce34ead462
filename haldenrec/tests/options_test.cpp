// SPDX-License-Identifier: GPL-2.0-or-later
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace haldenrec {
namespace {

// Builds pointers into the strings of `words`, which is taken by value, so they stay valid through
// the call; like parseOptions' input, the list holds only the arguments after the program's name.
std::optional<Options> parse(std::vector<std::string> words, std::string &error) {
  std::vector<char *> args;
  for (auto &w : words) args.push_back(w.data());
  return parseOptions(args, error);
}

// Mixes both spellings, "--name value" and "--name=value", in one command line; the ".h5" ending
// alone is what makes the format HDF5.
TEST(Options, TheRunsSettingsAreTakenInEitherSpelling) {
  std::string error;
  const auto options = parse({"--rate", "250000", "--channels=2-5", "--duration", "10",
                              "--buffer=4096", "--record", "run.h5"},
                             error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->rate, 250000u);
  EXPECT_EQ(options->lowChannel, 2);
  EXPECT_EQ(options->highChannel, 5);
  EXPECT_EQ(options->seconds, 10u);
  EXPECT_EQ(options->bufferScans, 4096u);
  EXPECT_EQ(options->record, "run.h5");
  EXPECT_EQ(options->format, Format::kHdf5);
}

// Only the name's ending picks the format: "-" and ".csv" give CSV, ".h5" and ".hdf5" give HDF5,
// even with a directory in front.
TEST(Options, TheFilesNameChoosesItsFormat) {
  struct Case {
    const char *name;
    Format format;
  };
  for (const Case c : {Case{"-", Format::kCsv}, Case{"a.csv", Format::kCsv},
                       Case{"a.h5", Format::kHdf5}, Case{"dir/a.hdf5", Format::kHdf5}}) {
    std::string error;
    const auto options = parse({"--record", c.name}, error);
    ASSERT_TRUE(options) << c.name << ": " << error;
    EXPECT_EQ(options->format, c.format) << c.name;
    // With only --record given, the rate, duration and channels all stay nullopt, which the run
    // reads as the board's fastest rate, until a signal, and every channel.
    EXPECT_FALSE(options->rate) << "the board's fastest unless told";
    EXPECT_FALSE(options->seconds) << "until a signal unless told";
    EXPECT_FALSE(options->lowChannel) << "every channel unless told";
  }
  struct Run {
    const char *text;
    int low, high;
  };
  // A lone channel gives low equal to high, and "3,4,5" is taken as the run 3-5, while "0,2" is
  // refused below: a comma list passes only when its channels follow one another.
  for (const Run r : {Run{"7", 7, 7}, Run{"0-1", 0, 1}, Run{"14-15", 14, 15}, Run{"0-15", 0, 15},
                      Run{"3,4,5", 3, 5}}) {
    std::string error;
    const auto options = parse({"--channels", r.text, "--record", "-"}, error);
    ASSERT_TRUE(options) << r.text << ": " << error;
    EXPECT_EQ(options->lowChannel, r.low) << r.text;
    EXPECT_EQ(options->highChannel, r.high) << r.text;
  }
}

TEST(Options, WhatCannotBeUsedIsRefusedWithItsReason) {
  struct Case {
    std::vector<std::string> words;
    const char *error;
  };
  // Each case pairs the words with the exact reason expected; the first fault met is reported, so
  // "extra" before "--frobnicate" names the argument, not the option.
  const std::vector<Case> cases = {
      {{}, "no recording: --record FILE.csv, FILE.h5 or - is needed"},
      {{"--record", "run.txt"},
       "'run.txt' is no recording's name (FILE.csv, FILE.h5, or - for CSV on standard output)"},
      {{"--record"}, "option '--record' needs a file name"},
      {{"--rate", "0", "--record", "-"}, "'0' is no number of scans a second (1 to 100000000)"},
      {{"--rate", "1e5", "--record", "-"}, "'1e5' is no number of scans a second (1 to 100000000)"},
      {{"--record", "-", "--rate"}, "option '--rate' needs number of scans a second"},
      {{"--duration", "-1", "--record", "-"}, "'-1' is no number of seconds (1 to 31622400)"},
      {{"--channels", "0,2", "--record", "-"}, "'0,2' is no run of channels LOW-HIGH (0 to 15)"},
      {{"--channels", "5-3", "--record", "-"}, "'5-3' is no run of channels LOW-HIGH (0 to 15)"},
      {{"--channels", "0-16", "--record", "-"}, "'0-16' is no run of channels LOW-HIGH (0 to 15)"},
      {{"--buffer", "0", "--record", "-"}, "'0' is no number of scans (1 to 1073741824)"},
      {{"--record", "-", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--record", "-", "extra"}, "unexpected argument 'extra'"},
      {{"--record", "-", "extra", "--frobnicate"}, "unexpected argument 'extra'"},
      // Options are spelt out whole: no start of a name stands for it.
      {{"--rec", "run.csv"}, "unknown option '--rec'"},
      {{"--record=-", "--r", "5"}, "unknown option '--r'"},
      {{"--record", "-", "--dur"}, "unknown option '--dur'"},
      {{"--help=yes"}, "unknown option '--help=yes'"},
      {{"--record", "-", "-x"}, "unknown option '-x'"},
      {{"--record", "-", "-"}, "unknown option '-'"},
      {{"--record", "-", "--", "--rate=5"}, "unknown option '--'"},
      {{"--record="}, "option '--record' needs a file name"},
  };
  // The expected reason is also the message of the first check, so a case that parses anyway still
  // shows which one it was.
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.words, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace haldenrec
