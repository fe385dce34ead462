// SPDX-License-Identifier: GPL-2.0-or-later
#include "scaling.h"

#include <fcntl.h>
#include <unistd.h>

#include "input.h"
#include "text.h"

namespace halden {

void ReadVoltRanges(ScalingSettings &settings, console::Input &in) {
  // Each line stops at the first byte it cannot match and leaves it unread;
  // the next line's key then starts there. So a broken key ("ADMAX =5") keeps
  // every later value at its default, while "ADMAX= 5" scans.
  console::scan(in, "ADMAX=%f\r\n", {&settings.adMax});
  console::scan(in, "ADMIN=%f\r\n", {&settings.adMin});
  console::scan(in, "DAMAX=%f\r\n", {&settings.daMax});
  console::scan(in, "DAMIN=%f\r\n", {&settings.daMin});
  settings.adStep = (settings.adMax - settings.adMin) / 65536.0f;
  settings.daStep = (settings.daMax - settings.daMin) / 4096.0f;
}

void LoadVoltRanges(ScalingSettings &settings) {
  const int fd = ::open("hald.cfg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no file: the built-in ranges hold
  {
    console::Input in(fd);
    ReadVoltRanges(settings, in);
  }
  ::close(fd);
}

float AdToVolts(const ScalingSettings &settings, std::int16_t sample) {
  return static_cast<float>((sample + 32768.0) * settings.adStep + settings.adMin);
}

float DaToVolts(const ScalingSettings &settings, std::int32_t code) {
  return static_cast<float>(code) * settings.daStep + settings.daMin;
}

std::string AdCodeText(std::int16_t sample) {
  return std::to_string(sample);
}

std::string AdVoltText(const ScalingSettings &settings, std::int16_t sample) {
  return FixedText(AdToVolts(settings, sample), 3);  // "%4.3f" ("0.000" is already 5 wide)
}

std::string DaVoltText(const ScalingSettings &settings, std::int32_t code) {
  return FixedText(DaToVolts(settings, code), 2);  // "%1.2f"
}

}  // namespace halden
