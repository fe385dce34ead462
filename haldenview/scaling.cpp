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
#include <string_view>
#include <utility>
#include <vector>

#include "escaped.h"
#include "input.h"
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

// One line of the file: the key's value when it scans and keeps its range
// usable; otherwise the value it had stays, as when it does not scan, with
// why in refused for a value that scanned.
bool readKey(ScalingSettings &settings, console::Input &in, const char *pattern, float &field,
             bool (*usable)(const ScalingSettings &), std::vector<std::string> &refused) {
  const float before = field;
  if (console::scan(in, pattern, {&field}) != 1) return false;
  computeSteps(settings);
  if (usable(settings)) return true;
  const std::string key(pattern, std::string_view(pattern).find('='));
  const bool ad = usable == usableAd;
  const float step = ad ? settings.adStep : settings.daStep;
  refused.push_back(key + "=" + numberText(field) + " ignored: the " + (ad ? "A/D" : "D/A") +
                    " range's step would be " + (step == 0 ? "0" : "beyond any number") + "; " +
                    key + " stays " + numberText(before));
  field = before;
  computeSteps(settings);
  return false;
}

// A board's limit, held to the scaling file's rule: a driver's range whose
// limits meet, or one beyond a float, keeps the value the limit had.
void takeBoardLimit(ScalingSettings &settings, float &field, double value,
                    bool (*usable)(const ScalingSettings &)) {
  if (!(std::fabs(value) <= FLT_MAX)) return;
  const float before = field;
  field = static_cast<float>(value);
  computeSteps(settings);
  if (usable(settings)) return;
  field = before;
  computeSteps(settings);
}

}  // namespace

ScalingKeys readVoltRanges(ScalingSettings &settings, console::Input &in) {
  // Each line stops at the first byte it cannot match and leaves it unread;
  // the next line's key then starts there. So a broken key ("ADMAX =5") keeps
  // every later value at its default, while "ADMAX= 5" scans.
  ScalingKeys set;
  computeSteps(settings);
  set.adMax = readKey(settings, in, "ADMAX=%f\r\n", settings.adMax, usableAd, set.refused);
  set.adMin = readKey(settings, in, "ADMIN=%f\r\n", settings.adMin, usableAd, set.refused);
  set.daMax = readKey(settings, in, "DAMAX=%f\r\n", settings.daMax, usableDa, set.refused);
  set.daMin = readKey(settings, in, "DAMIN=%f\r\n", settings.daMin, usableDa, set.refused);
  return set;
}

void takeBoardRanges(ScalingSettings &settings, const ScalingKeys &fromFile,
                     const std::optional<VoltRange> &ad, const std::optional<VoltRange> &da) {
  computeSteps(settings);
  if (ad) {
    if (!fromFile.adMax) takeBoardLimit(settings, settings.adMax, ad->max, usableAd);
    if (!fromFile.adMin) takeBoardLimit(settings, settings.adMin, ad->min, usableAd);
  }
  if (da) {
    if (!fromFile.daMax) takeBoardLimit(settings, settings.daMax, da->max, usableDa);
    if (!fromFile.daMin) takeBoardLimit(settings, settings.daMin, da->min, usableDa);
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
    std::fprintf(stderr, "Haldenview: %s: %s\n", terminal::escaped(path).c_str(), line.c_str());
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
