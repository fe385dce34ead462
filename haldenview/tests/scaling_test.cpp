// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scaling.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/env.h"
#include "support/files.h"

namespace {

using halden::ScalingSettings;
using testsupport::PrintTo;

struct Case {
  const char *what;
  std::optional<std::string> file;  // hald.cfg, or no file at all
  // Expected limits after loading. Wherever a key is not taken, the built-in values show: 10 and
  // -10 for the A/D range, 5 and -5 for the D/A range.
  float adMax, adMin, daMax, daMin;
  // Signed 16-bit samples. The expected texts fit adMin + (sample + 32768) * adStep. With -10..10,
  // a sample of 32767 gives 9.9997, shown as 10.000, and -1 gives -0.0003, shown as -0.000.
  std::vector<std::pair<std::int16_t, const char *>> adShown;  // sample -> "%4.3f"
  // Codes 0 to 4095. The texts fit daMin + code * daStep. With -5..5, code 2047 gives -0.0024,
  // shown as -0.00, and 2048 gives exactly 0.00.
  std::vector<std::pair<std::int32_t, const char *>> daShown;  // code -> "%1.2f"
};

// Each case runs in a fresh folder, the way the monitor finds hald.cfg: in
// the current directory.
template <class Param>
class InFreshFolder : public ::testing::TestWithParam<Param> {
 protected:
  // Declared before inside_ so the scratch folder exists when inside_ enters it. Members are
  // destroyed in reverse order, so the folder outlives inside_.
  testsupport::ScratchDir dir_;
  // Makes the scratch folder the current directory for the whole test, so the hald.cfg the test
  // writes is the one the loader finds.
  testsupport::ScopedCurrentDir inside_{dir_.path()};
  // Nor a file in the user's configuration folder.
  testsupport::ScopedEnv noUserFile_{"XDG_CONFIG_HOME", dir_.file("config")};
};

class VoltRanges : public InFreshFolder<Case> {};

// Loads the row's file into default settings, then checks the four limits, both steps and every
// shown text.
TEST_P(VoltRanges, FileOverridesDefaultsLineByLineAndConversionsFollow) {
  const Case &c = GetParam();
  if (c.file) testsupport::writeText("hald.cfg", *c.file);
  ScalingSettings s;
  halden::loadVoltRanges(s);
  EXPECT_FLOAT_EQ(s.adMax, c.adMax);
  EXPECT_FLOAT_EQ(s.adMin, c.adMin);
  EXPECT_FLOAT_EQ(s.daMax, c.daMax);
  EXPECT_FLOAT_EQ(s.daMin, c.daMin);
  // The steps are checked against the row's expected limits, not the loaded ones, so a wrong limit
  // fails here too. EXPECT_FLOAT_EQ allows a few units of rounding in the last place. For example,
  // 0..5 gives 5 / 65536.
  EXPECT_FLOAT_EQ(s.adStep, (c.adMax - c.adMin) / 65536.0f);
  EXPECT_FLOAT_EQ(s.daStep, (c.daMax - c.daMin) / 4096.0f);
  // The streamed sample number tells a failing pair apart from the others in the same row.
  for (const auto &[sample, text] : c.adShown) {
    EXPECT_EQ(halden::adVoltText(s, sample), text) << "sample " << sample;
  }
  for (const auto &[code, text] : c.daShown) {
    EXPECT_EQ(halden::daVoltText(s, code), text) << "code " << code;
  }
}

// Keys are read in the fixed order ADMAX, ADMIN, DAMAX, DAMIN. A key that is wrong at its first
// byte leaves the next key free to match. A key that fails partway (as "ADMIN" does against
// "ADMAX" after "ADM"), or a value that does not scan, leaves every later key at its default.
const Case kCases[] = {
    {"no file: built-in ranges",
     std::nullopt,
     10,
     -10,
     5,
     -5,
     {{0, "0.000"}, {-32768, "-10.000"}, {32767, "10.000"}, {-1, "-0.000"}},
     {{2048, "0.00"}, {0, "-5.00"}, {4095, "5.00"}, {2047, "-0.00"}}},
    {"full file, CR LF",
     "ADMAX=5\r\nADMIN=0\r\nDAMAX=10\r\nDAMIN=0\r\n",
     5,
     0,
     10,
     0,
     {{-32768, "0.000"}, {0, "2.500"}},
     {{2048, "5.00"}, {0, "0.00"}}},
    {"full file, LF only",
     "ADMAX=5\nADMIN=0\nDAMAX=10\nDAMIN=0\n",
     5,
     0,
     10,
     0,
     {{-32768, "0.000"}, {0, "2.500"}},
     {{2048, "5.00"}}},
    {"fractions and no final line end",
     "ADMAX=2.5\r\nADMIN=-2.5\r\nDAMAX=1.25\r\nDAMIN=-1.25",
     2.5f,
     -2.5f,
     1.25f,
     -1.25f,
     {{16384, "1.250"}},
     {{4095, "1.25"}, {0, "-1.25"}}},
    {"only the A/D lines: D/A keeps its defaults",
     "ADMAX=5\r\nADMIN=0\r\n",
     5,
     0,
     5,
     -5,
     {{0, "2.500"}},
     {{2048, "0.00"}}},
    {"only the D/A lines: the A/D keys fail at their first byte",
     "DAMAX=10\r\nDAMIN=0\r\n",
     10,
     -10,
     10,
     0,
     {{0, "0.000"}},
     {{2048, "5.00"}}},
    {"ADMIN first: ADMAX takes \"ADM\" and stops, nothing else scans",
     "ADMIN=-5\r\nADMAX=5\r\nDAMAX=10\r\nDAMIN=0\r\n",
     10,
     -10,
     5,
     -5,
     {},
     {}},
    {"a space after '=' is white space before the number",
     "ADMAX= 5\r\nADMIN= 0\r\nDAMAX=10\r\nDAMIN=0\r\n",
     5,
     0,
     10,
     0,
     {},
     {}},
    {"a space before '=' stops the scan for good",
     "ADMAX =5\r\nADMIN=0\r\nDAMAX=10\r\nDAMIN=0\r\n",
     10,
     -10,
     5,
     -5,
     {},
     {}},
    {"a value that does not scan keeps its default and stops the rest",
     "ADMAX=high\r\nADMIN=0\r\nDAMAX=10\r\nDAMIN=0\r\n",
     10,
     -10,
     5,
     -5,
     {},
     {}},
    {"a bad D/A minimum keeps only that default",
     "ADMAX=5\r\nADMIN=0\r\nDAMAX=10\r\nDAMIN=x\r\n",
     5,
     0,
     10,
     -5,
     {},
     {{0, "-5.00"}, {2048, "2.50"}}},
    {"blank lines between keys are white space",
     "ADMAX=5\r\n\r\n\r\nADMIN=0\r\nDAMAX=10\r\nDAMIN=0\r\n",
     5,
     0,
     10,
     0,
     {},
     {}},
    {"equal A/D limits: ADMIN keeps its default rather than a zero step",
     "ADMAX=2\r\nADMIN=2\r\n",
     2,
     -10,
     5,
     -5,
     {{-32768, "-10.000"}, {32767, "2.000"}},
     {}},
    {"empty file", "", 10, -10, 5, -5, {{0, "0.000"}}, {}},
};

// Each row becomes its own test, named by the generator given as the last argument.
INSTANTIATE_TEST_SUITE_P(Files, VoltRanges, ::testing::ValuesIn(kCases), testsupport::ByWhat());

// A value that scans but would leave its range without a volts figure for
// every code (a step of inf, or of 0) is not taken: the key keeps what it
// had, as a value that does not scan does, and one line says so.
struct UnusableCase {
  const char *what;
  const char *file;
  // FLT_MAX is expected where a value beyond a float is read as the largest one.
  float adMax, adMin, daMax, daMin;
  // What the returned ScalingKeys reports per key. A value rejected for its step reads false, as
  // one that does not scan does, while the ADMAX taken beside it reads true.
  std::array<bool, 4> set;  // ADMAX, ADMIN, DAMAX, DAMIN
  // The exact standard-error text: one line per rejected value, in file order. It is empty when
  // nothing is rejected, including when values merely fail to scan.
  const char *told;         // standard error
};

class UnusableRanges : public InFreshFolder<UnusableCase> {};

TEST_P(UnusableRanges, KeepTheValueTheKeyHadAndSaySo) {
  const UnusableCase &c = GetParam();
  testsupport::writeText("hald.cfg", c.file);
  ScalingSettings s;
  // The capture starts before loading, so every message the load writes lands in err.text().
  testsupport::StderrCapture err;
  // Unlike the first suite, this one keeps the keys loadVoltRanges returns, to compare them with
  // c.set.
  const halden::ScalingKeys keys = halden::loadVoltRanges(s);
  EXPECT_EQ(err.text(), c.told);
  EXPECT_EQ((std::vector<float>{s.adMax, s.adMin, s.daMax, s.daMin}),
            (std::vector<float>{c.adMax, c.adMin, c.daMax, c.daMin}));
  EXPECT_EQ((std::array<bool, 4>{keys.adMax, keys.adMin, keys.daMax, keys.daMin}), c.set);
  // Exact equality holds here because the expected step comes from the limits actually stored, in
  // the same float arithmetic.
  EXPECT_EQ(s.adStep, (s.adMax - s.adMin) / 65536.0f);
  EXPECT_EQ(s.daStep, (s.daMax - s.daMin) / 4096.0f);
  EXPECT_NE(s.adStep, 0);
  EXPECT_NE(s.daStep, 0);
  // Both ends of the sample range, plus -1 and 0 around zero, must convert to finite volts. A step
  // of inf would fail this.
  for (int sample : {-32768, -1, 0, 32767}) {
    EXPECT_TRUE(std::isfinite(halden::adToVolts(s, static_cast<std::int16_t>(sample))))
        << "sample " << sample;
  }
  for (int code : {0, 2048, 4095}) {
    EXPECT_TRUE(std::isfinite(halden::daToVolts(s, code))) << "code " << code;
  }
}

// Worked numbers. 3e38 minus -3e38 is 6e38, past FLT_MAX (about 3.4e38), so span and step are inf.
// 1e-41 over 65536 falls below the smallest float and rounds to 0.
INSTANTIATE_TEST_SUITE_P(
    , UnusableRanges,
    ::testing::Values(
        UnusableCase{"3e38 and -3e38: a step of inf",
                     "ADMAX=3e38\r\nADMIN=-3e38\r\n",
                     3e38f,
                     -10,
                     5,
                     -5,
                     {true, false, false, false},
                     "Haldenview: hald.cfg: ADMIN=-3e+38 ignored: the A/D range's step would be "
                     "beyond any number; ADMIN stays -10\n"},
        UnusableCase{"the D/A lines far apart, the A/D ones fine",
                     "ADMAX=5\r\nADMIN=0\r\nDAMAX=3e38\r\nDAMIN=-3e38\r\n",
                     5,
                     0,
                     3e38f,
                     -5,
                     {true, true, true, false},
                     "Haldenview: hald.cfg: DAMIN=-3e+38 ignored: the D/A range's step would be "
                     "beyond any number; DAMIN stays -5\n"},
        UnusableCase{"beyond a float: read as the largest one",
                     "ADMAX=1e39\r\nADMIN=-1e39\r\n",
                     FLT_MAX,
                     -10,
                     5,
                     -5,
                     {true, false, false, false},
                     "Haldenview: hald.cfg: ADMIN=-3.4028235e+38 ignored: the A/D range's step "
                     "would be beyond any number; ADMIN stays -10\n"},
        UnusableCase{"both ranges bad: each told, in the file's order",
                     "ADMAX=-10\r\nADMIN=-10\r\nDAMAX=3e38\r\nDAMIN=-3e38\r\n",
                     10,
                     -10,
                     3e38f,
                     -5,
                     {false, true, true, false},
                     "Haldenview: hald.cfg: ADMAX=-10 ignored: the A/D range's step would be 0; "
                     "ADMAX stays 10\n"
                     "Haldenview: hald.cfg: DAMIN=-3e+38 ignored: the D/A range's step would be "
                     "beyond any number; DAMIN stays -5\n"},
        UnusableCase{"a maximum at the built-in minimum, with a minimum of its own",
                     "ADMAX=-10\r\nADMIN=-20\r\nDAMAX=-5\r\nDAMIN=-15\r\n",
                     -10,
                     -20,
                     -5,
                     -15,
                     {true, true, true, true},
                     ""},
        UnusableCase{"equal limits: a step of 0",
                     "ADMAX=2\r\nADMIN=2\r\nDAMAX=1\r\nDAMIN=1\r\n",
                     2,
                     -10,
                     1,
                     -5,
                     {true, false, true, false},
                     "Haldenview: hald.cfg: ADMIN=2 ignored: the A/D range's step would be 0; "
                     "ADMIN stays -10\n"
                     "Haldenview: hald.cfg: DAMIN=1 ignored: the D/A range's step would be 0; "
                     "DAMIN stays -5\n"},
        UnusableCase{"limits closer than a float step tells",
                     "ADMAX=1e-41\r\nADMIN=0\r\n",
                     1e-41f,
                     -10,
                     5,
                     -5,
                     {true, false, false, false},
                     "Haldenview: hald.cfg: ADMIN=0 ignored: the A/D range's step would be 0; "
                     "ADMIN stays -10\n"},
        UnusableCase{"nan does not scan: the default, quietly",
                     "ADMAX=nan\r\n",
                     10,
                     -10,
                     5,
                     -5,
                     {false, false, false, false},
                     ""},
        UnusableCase{"inf does not scan either",
                     "ADMAX=5\r\nADMIN=-inf\r\n",
                     5,
                     -10,
                     5,
                     -5,
                     {true, false, false, false},
                     ""},
        UnusableCase{"an inverted range is a range",
                     "ADMAX=-5\r\nADMIN=5\r\n",
                     -5,
                     5,
                     5,
                     -5,
                     {true, true, false, false},
                     ""}),
    testsupport::ByWhat());

// A board that says its ranges (-5..5 V in, 0..10 V out) gives every limit
// the file did not set; what the file set stays, and what neither says keeps
// the built-in value.
struct BoardCase {
  const char *what;
  std::optional<std::string> file;
  // When false, takeBoardRanges gets std::nullopt for that range.
  bool adFromBoard, daFromBoard;  // the board says that range
  // Listed minimum first, unlike the other tables.
  float adMin, adMax, daMin, daMax;
};

class BoardRanges : public InFreshFolder<BoardCase> {};

TEST_P(BoardRanges, TheBoardGivesEachLimitTheFileDidNotSet) {
  const BoardCase &c = GetParam();
  if (c.file) testsupport::writeText("hald.cfg", *c.file);
  ScalingSettings s;
  // The keys the file set tell takeBoardRanges which limits the board may not replace.
  const halden::ScalingKeys fromFile = halden::loadVoltRanges(s);
  // The board's ranges are fixed for every row; only whether each one is reported varies.
  const auto ad = c.adFromBoard ? std::optional(halden::VoltRange{-5, 5}) : std::nullopt;
  const auto da = c.daFromBoard ? std::optional(halden::VoltRange{0, 10}) : std::nullopt;
  // The file is loaded first, then the board fills what it left. For example, "ADMAX=2" alone
  // gives A/D -5..2 (the board's minimum, the file's maximum) and the board's D/A range whole.
  halden::takeBoardRanges(s, fromFile, ad, da);
  EXPECT_EQ((std::vector<float>{s.adMin, s.adMax, s.daMin, s.daMax}),
            (std::vector<float>{c.adMin, c.adMax, c.daMin, c.daMax}));
  EXPECT_EQ(s.adStep, (s.adMax - s.adMin) / 65536.0f);
  EXPECT_EQ(s.daStep, (s.daMax - s.daMin) / 4096.0f);
}

// In "a broken key sets nothing after it", "ADMAX =1" stops the scan, so ADMIN=-1 is never read
// and the board's -5..5 stands.
INSTANTIATE_TEST_SUITE_P(
    , BoardRanges,
    ::testing::Values(
        BoardCase{"no file: the board's ranges", std::nullopt, true, true, -5, 5, 0, 10},
        BoardCase{"no file, the board says neither: built in", std::nullopt, false, false, -10, 10,
                  -5, 5},
        BoardCase{"the board says the A/D range alone", std::nullopt, true, false, -5, 5, -5, 5},
        BoardCase{"a file setting all four wins", "ADMAX=1\r\nADMIN=-1\r\nDAMAX=2\r\nDAMIN=-2\r\n",
                  true, true, -1, 1, -2, 2},
        BoardCase{"a file setting ADMAX alone", "ADMAX=2\r\n", true, true, -5, 2, 0, 10},
        BoardCase{"a file setting the D/A lines alone", "DAMAX=4\r\nDAMIN=1\r\n", true, true, -5, 5,
                  1, 4},
        BoardCase{"a value that does not scan is not set", "ADMAX=x\r\n", true, true, -5, 5, 0, 10},
        BoardCase{"a broken key sets nothing after it", "ADMAX =1\r\nADMIN=-1\r\n", true, true, -5,
                  5, 0, 10},
        BoardCase{"ADMAX= 1, with a space, is set", "ADMAX= 1\r\n", true, true, -5, 1, 0, 10},
        BoardCase{"an empty file sets nothing", "", true, true, -5, 5, 0, 10}),
    testsupport::ByWhat());

// A driver's range held to the file's rule: limits that meet, or beyond a
// float, leave the limit as it was.
// A board's range is judged whole, as the file's is: -20..-10 is a range,
// whatever the built-in minimum.
TEST(BoardRangesThatGiveVolts, AreTakenWholeNotLimitByLimit) {
  ScalingSettings s;
  // With ScalingKeys{}, the expected values show all four limits open to the board.
  halden::takeBoardRanges(s, halden::ScalingKeys{}, halden::VoltRange{-20, -10},
                          halden::VoltRange{-15, -5});
  // Taken limit by limit, a maximum of -10 against the built-in minimum of -10 would give a step
  // of 0. Judged whole, -20..-10 is accepted.
  EXPECT_EQ((std::vector<float>{s.adMax, s.adMin, s.daMax, s.daMin}),
            (std::vector<float>{-10, -20, -5, -15}));
}

TEST(BoardRangesThatGiveNoVolts, KeepTheValuesTheLimitsHad) {
  ScalingSettings s;
  // 3..3 has limits that meet, and -1e300..1e300 lies beyond a float.
  halden::takeBoardRanges(s, halden::ScalingKeys{}, halden::VoltRange{3, 3},
                          halden::VoltRange{-1e300, 1e300});
  // The A/D maximum still becomes 3 while the minimum stays -10, since 3 over -10 is a usable
  // range. Both D/A limits, beyond a float, keep 5 and -5.
  EXPECT_EQ((std::vector<float>{s.adMax, s.adMin, s.daMax, s.daMin}),
            (std::vector<float>{3, -10, 5, -5}));
  // 13 is 3 - (-10), from the kept minimum to the taken maximum. 10 is the untouched 5 - (-5).
  EXPECT_EQ(s.adStep, 13.0f / 65536.0f);
  EXPECT_EQ(s.daStep, 10.0f / 4096.0f);
}

// Where the ranges come from: hald.cfg in the current folder, else the
// user's configuration folder. Each file gives ADMAX its own value.
struct Place {
  const char *what;
  const char *here;  // hald.cfg in the current folder: "file", "folder", "fifo" or ""
  const char *xdg;   // XDG_CONFIG_HOME: "absolute", "relative" or "unset"
  bool xdgFile;      // $XDG_CONFIG_HOME/haldenview/hald.cfg exists (absolute or relative)
  bool homeFile;     // $HOME/.config/haldenview/hald.cfg exists
  float adMax;       // 1 from here, 2 from XDG_CONFIG_HOME, 3 from HOME, 10 the default
};

// Not built on InFreshFolder. It works one level down, in "work", so a relative XDG_CONFIG_HOME
// and the absolute one at the scratch root name different folders.
class ScalingFilePlace : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    // The work folder must exist before the current directory moves into it. That is why inside_
    // is an optional filled here rather than at construction.
    std::filesystem::create_directory(dir_.file("work"));
    inside_.emplace(dir_.file("work"));
  }

  // Writes folder/haldenview/hald.cfg setting ADMAX to value.
  static void writeUserFile(const std::string &folder, float value) {
    // create_directories makes any missing parents too, such as the whole home/.config chain.
    std::filesystem::create_directories(folder + "/haldenview");
    // std::to_string of a float writes six decimals, so the line reads ADMAX=2.000000.
    testsupport::writeText(folder + "/haldenview/hald.cfg",
                           "ADMAX=" + std::to_string(value) + "\r\n");
  }

  testsupport::ScratchDir dir_;
  std::optional<testsupport::ScopedCurrentDir> inside_;
};

TEST_P(ScalingFilePlace, CurrentFolderFirstThenTheUsersConfiguration) {
  const Place &c = GetParam();
  // Copied to std::string so the comparisons below compare text rather than pointers.
  const std::string here = c.here;
  if (here == "file") testsupport::writeText("hald.cfg", "ADMAX=1\r\n");
  if (here == "folder") std::filesystem::create_directory("hald.cfg");
  if (here == "fifo") {
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The row
    // expects the defaults without that wait.
    ASSERT_EQ(::mkfifo("hald.cfg", 0600), 0);
  }
  const std::string xdg = c.xdg;
  // A relative value names a folder below the current one, which holds a file.
  const std::string xdgFolder = xdg == "relative" ? "config" : dir_.file("config");
  if (c.xdgFile) writeUserFile(xdgFolder, 2);
  if (c.homeFile) writeUserFile(dir_.file("home/.config"), 3);
  // HOME points into the scratch folder for every row, so no file outside it is read even when
  // homeFile is false.
  const testsupport::ScopedEnv home("HOME", dir_.file("home"));
  const testsupport::ScopedEnv config(
      "XDG_CONFIG_HOME", xdg == "unset" ? std::nullopt : std::optional<std::string>(xdgFolder));

  ScalingSettings s;
  // The result is discarded; only which file supplied ADMAX matters here.
  halden::loadVoltRanges(s);
  // Each place writes its own ADMAX, so the single value read tells which file won.
  EXPECT_FLOAT_EQ(s.adMax, c.adMax);
}

// A set, absolute XDG_CONFIG_HOME without a file still keeps HOME from being read (expected 10). A
// relative one counts as unset, so HOME's 3 is read.
INSTANTIATE_TEST_SUITE_P(
    , ScalingFilePlace,
    ::testing::Values(
        Place{"the current folder wins", "file", "absolute", true, true, 1},
        Place{"none here: XDG_CONFIG_HOME", "", "absolute", true, true, 2},
        Place{"XDG_CONFIG_HOME unset: HOME", "", "unset", false, true, 3},
        Place{"relative XDG_CONFIG_HOME is ignored", "", "relative", true, true, 3},
        Place{"none anywhere: the defaults", "", "absolute", false, false, 10},
        Place{"XDG_CONFIG_HOME without a file: no look in HOME", "", "absolute", false, true, 10},
        // Something named hald.cfg is there: unusable, but not missing.
        Place{"a folder here: the defaults", "folder", "absolute", true, true, 10},
        Place{"a FIFO here: the defaults, at once", "fifo", "absolute", true, true, 10}),
    testsupport::ByWhat());

}  // namespace
