// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's scaling-file reader on arbitrary contents, then every
// conversion and display text over the ranges it produced.
#include <cstdint>
#include <string_view>

#include "input.h"
#include "scaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  console::Input in(std::string_view(reinterpret_cast<const char *>(data), size));
  halden::ScalingSettings settings;
  halden::readVoltRanges(settings, in);
  for (int sample : {-32768, -1, 0, 1, 32767}) {
    halden::adVoltText(settings, static_cast<int16_t>(sample));
  }
  for (int code : {0, 2047, 2048, 4095}) halden::daVoltText(settings, code);
  return 0;
}
