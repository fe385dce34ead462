// SPDX-License-Identifier: GPL-2.0-or-later
#include "scaling.h"

#include <fcntl.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "escaped.h"
#include "input.h"
#include "program_error.h"
#include "safe_file.h"
#include "text.h"

namespace halden {

std::string userConfigFolder() {
  // A relative XDG_CONFIG_HOME is not used, as the base-directory rules say.
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::string(config) + "/haldenview";
  }
  if (const char *home = std::getenv("HOME"); home && home[0] == '/') {
    return std::string(home) + "/.config/haldenview";
  }
  return {};
}

std::string userScalingFile() {
  const std::string folder = userConfigFolder();
  return folder.empty() ? folder : folder + "/hald.cfg";
}

namespace {

void computeSteps(ScalingSettings &settings) {
  settings.adStep = (settings.adMax - settings.adMin) / 65536.0f;
  settings.daStep = (settings.daMax - settings.daMin) / 4096.0f;
}

// Whether every code of the range has a volts figure, and codes apart have
// figures apart: each limit fits a float, yet two far apart ones (3e38 and
// -3e38) make a step of inf and volts of inf and nan, and equal ones (or
// ones closer than a float step can tell) a step of 0 that shows every
// reading as the minimum.
bool usableRange(float min, float step, float lowest, float highest) {
  return std::isfinite(min) && std::isfinite(step) && step != 0 && std::isfinite(lowest) &&
         std::isfinite(highest);
}

bool usableAd(const ScalingSettings &s) {
  return usableRange(s.adMin, s.adStep, adToVolts(s, INT16_MIN), adToVolts(s, INT16_MAX));
}

bool usableDa(const ScalingSettings &s) {
  return usableRange(s.daMin, s.daStep, daToVolts(s, 0), daToVolts(s, 4095));
}

// A number as the scaling file and the messages write it: shortest, with a
// decimal point whatever the locale.
std::string numberText(float value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// What one range is held to, and how its messages name it.
struct RangeRule {
  const char *name;
  float ScalingSettings::*step;
  bool (*usable)(const ScalingSettings &);
};

constexpr RangeRule kAdRule{"A/D", &ScalingSettings::adStep, usableAd};
constexpr RangeRule kDaRule{"D/A", &ScalingSettings::daStep, usableDa};

// One limit of a range as the file gave it.
struct FileLimit {
  const char *key;
  float &value;
  float before;  // what it had: the built-in value
  bool &set;     // the file's line scanned
};

// The file's two values of one range, judged together (ADMAX=-10 with
// ADMIN=-20 is a range, whatever the built-in ADMIN): when they leave it no
// volts for every code, the value that spoils it goes back to what it had,
// as a value that does not scan does, the later line first, each told in one
// line of refused.
void holdToRule(ScalingSettings &settings, const RangeRule &rule, FileLimit max, FileLimit min,
                std::vector<std::string> &refused) {
  computeSteps(settings);
  if (rule.usable(settings)) return;
  const std::string why = std::string("the ") + rule.name + " range's step would be " +
                          (settings.*rule.step == 0 ? "0" : "beyond any number");
  auto undo = [&](FileLimit &limit) {
    refused.push_back(std::string(limit.key) + "=" + numberText(limit.value) + " ignored: " + why +
                      "; " + limit.key + " stays " + numberText(limit.before));
    limit.value = limit.before;
    limit.set = false;
    computeSteps(settings);
  };
  for (FileLimit *one : {&min, &max}) {
    if (!one->set) continue;
    const float given = one->value;
    one->value = one->before;
    computeSteps(settings);
    const bool enough = rule.usable(settings);
    one->value = given;
    if (enough) {
      undo(*one);
      return;
    }
  }
  for (FileLimit *one : {&max, &min}) {
    if (one->set) undo(*one);
  }
}

// A board's range, held to the file's rule: a driver's range whose limits
// meet, or one beyond a float, does not replace what the limits had. Both
// limits are judged together first, as the file's are, then each alone.
void takeBoardRange(ScalingSettings &settings, const RangeRule &rule, float &max, float &min,
                    bool maxFromFile, bool minFromFile, const VoltRange &range) {
  auto fits = [](double value) { return std::fabs(value) <= FLT_MAX; };
  const ScalingSettings before = settings;
  for (auto [limit, value, fromFile] :
       {std::tuple{&max, range.max, maxFromFile}, std::tuple{&min, range.min, minFromFile}}) {
    if (!fromFile && fits(value)) *limit = static_cast<float>(value);
  }
  computeSteps(settings);
  if (rule.usable(settings)) return;
  settings = before;
  for (auto [limit, value, fromFile] :
       {std::tuple{&max, range.max, maxFromFile}, std::tuple{&min, range.min, minFromFile}}) {
    if (fromFile || !fits(value)) continue;
    const float had = *limit;
    *limit = static_cast<float>(value);
    computeSteps(settings);
    if (rule.usable(settings)) continue;
    *limit = had;
    computeSteps(settings);
  }
}

}  // namespace

ScalingKeys readVoltRanges(ScalingSettings &settings, console::Input &in) {
  // Each line stops at the first byte it cannot match and leaves it unread;
  // the next line's key then starts there. So a broken key ("ADMAX =5") keeps
  // every later value at its default, while "ADMAX= 5" scans.
  const ScalingSettings before = settings;
  ScalingKeys set;
  set.adMax = console::scan(in, "ADMAX=%f\r\n", {&settings.adMax}) == 1;
  set.adMin = console::scan(in, "ADMIN=%f\r\n", {&settings.adMin}) == 1;
  set.daMax = console::scan(in, "DAMAX=%f\r\n", {&settings.daMax}) == 1;
  set.daMin = console::scan(in, "DAMIN=%f\r\n", {&settings.daMin}) == 1;
  holdToRule(settings, kAdRule, {"ADMAX", settings.adMax, before.adMax, set.adMax},
             {"ADMIN", settings.adMin, before.adMin, set.adMin}, set.refused);
  holdToRule(settings, kDaRule, {"DAMAX", settings.daMax, before.daMax, set.daMax},
             {"DAMIN", settings.daMin, before.daMin, set.daMin}, set.refused);
  computeSteps(settings);
  return set;
}

void takeBoardRanges(ScalingSettings &settings, const ScalingKeys &fromFile,
                     const std::optional<VoltRange> &ad, const std::optional<VoltRange> &da) {
  computeSteps(settings);
  if (ad) {
    takeBoardRange(settings, kAdRule, settings.adMax, settings.adMin, fromFile.adMax,
                   fromFile.adMin, *ad);
  }
  if (da) {
    takeBoardRange(settings, kDaRule, settings.daMax, settings.daMin, fromFile.daMax,
                   fromFile.daMin, *da);
  }
}

ScalingKeys loadVoltRanges(ScalingSettings &settings) {
  // Only regular files are read, and the look never blocks: a FIFO or a
  // device named hald.cfg is as unusable as a folder.
  std::string why;
  std::string path = "hald.cfg";
  fileio::Fd file = fileio::openRegular(path, O_RDONLY, why);
  if (!file.valid() && errno == ENOENT) {
    if (std::string user = userScalingFile(); !user.empty()) {
      path = std::move(user);
      file = fileio::openRegular(path, O_RDONLY, why);
    }
  }
  if (!file.valid()) return {};  // none, or none that can be used: the built-in ranges hold
  console::Input in(file.get());
  ScalingKeys set = readVoltRanges(settings, in);
  for (const std::string &line : set.refused) {
    tellError(terminal::escaped(path) + ": " + line);
  }
  return set;
}

float adToVolts(const ScalingSettings &settings, std::int16_t sample) {
  return static_cast<float>((sample + 32768.0) * settings.adStep + settings.adMin);
}

float daToVolts(const ScalingSettings &settings, std::int32_t code) {
  return static_cast<float>(code) * settings.daStep + settings.daMin;
}

std::string adCodeText(std::int16_t sample) {
  return std::to_string(sample);
}

std::string adVoltText(const ScalingSettings &settings, std::int16_t sample) {
  return fixedText(adToVolts(settings, sample), 3);  // "%4.3f" ("0.000" is already 5 wide)
}

std::string daVoltText(const ScalingSettings &settings, std::int32_t code) {
  return fixedText(daToVolts(settings, code), 2);  // "%1.2f"
}

}  // namespace halden
