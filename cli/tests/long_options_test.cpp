// SPDX-License-Identifier: GPL-2.0-or-later
#include "long_options.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/case_names.h"

namespace {

// take receives the place in this array, 0 for "chart" to 2 for "record-every", and read() turns
// it back into a name through the same array.
constexpr std::array<cli::LongOption, 3> kOptions{{
    {"chart", false},
    {"record", true},
    {"record-every", true},
}};

// One command line and what readLongOptions must make of it: the options handed to take before any
// refusal, and the reason it gives.
struct ReadCase {
  const char *what;
  std::vector<std::string> words;
  std::vector<std::string> taken;  // "name=value" in the order taken
  std::string why;                 // empty when the words are all taken
};

// Reads words, noting each option taken; a value "bad" is refused as a
// program refuses a value it cannot use.
std::pair<std::vector<std::string>, std::string> read(std::vector<std::string> words) {
  // The pointers go into the by-value copy `words`, which lives until read() returns, so they stay
  // valid for the whole of readLongOptions.
  std::vector<char *> args;
  for (std::string &word : words) args.push_back(word.data());
  std::vector<std::string> taken;
  std::string why;
  const bool read = cli::readLongOptions(
      args, kOptions,
      [&](std::size_t index, std::string_view value) {
        // A value "bad" makes take fail with its own reason, which readLongOptions must leave in
        // why as it is.
        if (value == "bad") {
          why = "no good";
          return false;
        }
        taken.push_back(std::string(kOptions[index].name) + "=" + std::string(value));
        return true;
      },
      why);
  // Whichever path refuses, the refusing side of readLongOptions or take, must set why: the result
  // is true exactly when why stayed empty.
  EXPECT_EQ(read, why.empty()) << why;
  return {taken, why};
}

class LongOptions : public testing::TestWithParam<ReadCase> {};

TEST_P(LongOptions, AreTakenSpeltOutWholeAndAnythingElseIsRefusedByItsWord) {
  const ReadCase &c = GetParam();
  const auto [taken, why] = read(c.words);
  EXPECT_EQ(why, c.why);
  EXPECT_EQ(taken, c.taken);
}

// Taking stops at the first refused word, so the options before it are still listed: {"--chart",
// "--rec"} takes "chart=" and then refuses '--rec'. "--record --chart" shows that a value is taken
// as it is, even when it looks like an option. An unknown word comes back escaped, as
// terminal::quoted shows it.
INSTANTIATE_TEST_SUITE_P(
    Words, LongOptions,
    testing::Values(
        ReadCase{"nothing", {}, {}, ""},
        ReadCase{"values in either spelling, in order",
                 {"--record", "a.csv", "--chart", "--record-every=3"},
                 {"record=a.csv", "chart=", "record-every=3"},
                 ""},
        ReadCase{
            "a value that looks like an option", {"--record", "--chart"}, {"record=--chart"}, ""},
        ReadCase{
            "a missing last value comes empty", {"--chart", "--record"}, {"chart=", "record="}, ""},
        ReadCase{"an empty value after the equals sign", {"--record="}, {"record="}, ""},
        ReadCase{"a shortened option", {"--rec", "a.csv"}, {}, "unknown option '--rec'"},
        ReadCase{"a shortened option without its value",
                 {"--chart", "--rec"},
                 {"chart="},
                 "unknown option '--rec'"},
        ReadCase{"an unknown option", {"--colour"}, {}, "unknown option '--colour'"},
        ReadCase{"a value to an option that takes none",
                 {"--chart=yes"},
                 {},
                 "unknown option '--chart=yes'"},
        ReadCase{"a short option", {"-c"}, {}, "unknown option '-c'"},
        ReadCase{"a dash alone", {"-"}, {}, "unknown option '-'"},
        ReadCase{
            "the end of the options", {"--chart", "--", "x"}, {"chart="}, "unknown option '--'"},
        ReadCase{"a word that is no option",
                 {"--chart", "run.csv"},
                 {"chart="},
                 "unexpected argument 'run.csv'"},
        ReadCase{"an unknown option's word shown escaped",
                 {"--a\x1b[2Jb"},
                 {},
                 "unknown option '--a\\x1b[2Jb'"},
        ReadCase{"a value the program refuses", {"--record", "bad", "--chart"}, {}, "no good"}),
    testsupport::ByWhat());

// The first call ends with optind at 4, past the end of the second list's three-entry argv;
// without the reset to 0 the second call would not start at its first word.
TEST(LongOptionsAgain, ASecondCommandLineIsReadFromItsStart) {
  // getopt_long keeps its place between calls unless told to start afresh.
  EXPECT_EQ(read({"--chart", "--record", "a.csv"}).first,
            (std::vector<std::string>{"chart=", "record=a.csv"}));
  EXPECT_EQ(read({"--record-every", "2"}).first, (std::vector<std::string>{"record-every=2"}));
}

}  // namespace
