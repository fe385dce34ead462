// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scaling.h"

namespace {

using halden::ScalingSettings;

struct Case {
  const char *name;
  std::optional<std::string> file;  // hald.cfg, or no file at all
  float adMax, adMin, daMax, daMin;
  std::vector<std::pair<std::int16_t, const char *>> adShown;  // sample -> "%4.3f"
  std::vector<std::pair<std::int32_t, const char *>> daShown;  // code -> "%1.2f"
};

// Each case runs in a fresh folder, the way the monitor finds hald.cfg: in
// the current directory.
class VoltRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    char pattern[] = "/tmp/hald-scaling-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  void enterFolderWith(const std::optional<std::string> &file) {
    const auto folder = dir_ / std::to_string(folders_++);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    if (!file) return;
    std::FILE *out = std::fopen("hald.cfg", "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(file->data(), 1, file->size(), out);
    std::fclose(out);
  }

  std::filesystem::path home_, dir_;
  int folders_ = 0;
};

TEST_F(VoltRanges, FileOverridesDefaultsLineByLineAndConversionsFollow) {
  const Case cases[] = {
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
      {"equal A/D limits: a zero step, every reading shows the minimum",
       "ADMAX=2\r\nADMIN=2\r\n",
       2,
       2,
       5,
       -5,
       {{-32768, "2.000"}, {32767, "2.000"}},
       {}},
      {"empty file", "", 10, -10, 5, -5, {{0, "0.000"}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    enterFolderWith(c.file);
    ScalingSettings s;
    halden::LoadVoltRanges(s);
    EXPECT_FLOAT_EQ(s.adMax, c.adMax);
    EXPECT_FLOAT_EQ(s.adMin, c.adMin);
    EXPECT_FLOAT_EQ(s.daMax, c.daMax);
    EXPECT_FLOAT_EQ(s.daMin, c.daMin);
    EXPECT_FLOAT_EQ(s.adStep, (c.adMax - c.adMin) / 65536.0f);
    EXPECT_FLOAT_EQ(s.daStep, (c.daMax - c.daMin) / 4096.0f);
    for (const auto &[sample, text] : c.adShown) {
      EXPECT_EQ(halden::AdVoltText(s, sample), text) << "sample " << sample;
    }
    for (const auto &[code, text] : c.daShown) {
      EXPECT_EQ(halden::DaVoltText(s, code), text) << "code " << code;
    }
  }
}

}  // namespace
