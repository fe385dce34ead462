// SPDX-License-Identifier: GPL-2.0-or-later
#include "scaling.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace

ScalingKeys readVoltRanges(ScalingSettings &settings, console::Input &in) {
  // Each line stops at the first byte it cannot match and leaves it unread;
  // the next line's key then starts there. So a broken key ("ADMAX =5") keeps
  // every later value at its default, while "ADMAX= 5" scans.
  ScalingKeys set;
  set.adMax = console::scan(in, "ADMAX=%f\r\n", {&settings.adMax}) == 1;
  set.adMin = console::scan(in, "ADMIN=%f\r\n", {&settings.adMin}) == 1;
  set.daMax = console::scan(in, "DAMAX=%f\r\n", {&settings.daMax}) == 1;
  set.daMin = console::scan(in, "DAMIN=%f\r\n", {&settings.daMin}) == 1;
  computeSteps(settings);
  return set;
}

void takeBoardRanges(ScalingSettings &settings, const ScalingKeys &fromFile,
                     const std::optional<VoltRange> &ad, const std::optional<VoltRange> &da) {
  if (!ad && !da) return;
  if (ad) {
    if (!fromFile.adMax) settings.adMax = static_cast<float>(ad->max);
    if (!fromFile.adMin) settings.adMin = static_cast<float>(ad->min);
  }
  if (da) {
    if (!fromFile.daMax) settings.daMax = static_cast<float>(da->max);
    if (!fromFile.daMin) settings.daMin = static_cast<float>(da->min);
  }
  computeSteps(settings);
}

ScalingKeys loadVoltRanges(ScalingSettings &settings) {
  // Only regular files are read, and the look never blocks: a FIFO or a
  // device named hald.cfg is as unusable as a folder.
  std::string why;
  fileio::Fd file = fileio::openRegular("hald.cfg", O_RDONLY, why);
  if (!file.valid() && errno == ENOENT) {
    if (const std::string user = userScalingFile(); !user.empty()) {
      file = fileio::openRegular(user, O_RDONLY, why);
    }
  }
  if (!file.valid()) return {};  // none, or none that can be used: the built-in ranges hold
  console::Input in(file.get());
  return readVoltRanges(settings, in);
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
