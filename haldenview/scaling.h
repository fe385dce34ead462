// SPDX-License-Identifier: GPL-2.0-or-later
// Volt ranges of the monitor and the code-to-volt conversions with their
// display formats. No hardware access.
#pragma once

#include <cstdint>
#include <string>

namespace console {
class Input;
}

namespace halden {

// The A/D code is a signed 16-bit sample, the D/A code an unsigned 12-bit
// value. All fields are single precision, as the board's own tools keep them.
struct ScalingSettings {
  float adMax = 10.0f;
  float adMin = -10.0f;
  float adStep = 20.0f / 65536.0f;
  float daMax = 5.0f;
  float daMin = -5.0f;
  float daStep = 10.0f / 4096.0f;
};

// Reads "hald.cfg" from the current directory or, when there is none, from
// userScalingFile(): four lines ADMAX=, ADMIN=, DAMAX=, DAMIN= in that order.
// No file, or one that is not a regular readable file, changes nothing; a
// value that does not scan keeps what it had; both steps are recomputed
// whenever a file could be opened.
void loadVoltRanges(ScalingSettings &settings);

// ${XDG_CONFIG_HOME:-$HOME/.config}/haldenview, the user's own folder for
// Haldenview's files; "" without an absolute folder to use.
std::string userConfigFolder();
// hald.cfg in userConfigFolder(), where a panel started from the desktop
// menu finds its ranges; "" without that folder.
std::string userScalingFile();

// The same scan over any byte source (the opened file).
void readVoltRanges(ScalingSettings &settings, console::Input &in);

float adToVolts(const ScalingSettings &settings, std::int16_t sample);
float daToVolts(const ScalingSettings &settings, std::int32_t code);

// Display texts and positions shown by the panel.
std::string adCodeText(std::int16_t sample);                                   // "%d"
std::string adVoltText(const ScalingSettings &settings, std::int16_t sample);  // "%4.3f"
std::string daVoltText(const ScalingSettings &settings, std::int32_t code);    // "%1.2f"
inline int adBarPosition(std::int16_t sample) {
  return sample + 32768;
}  // bar range 0..65535
// A vertical slider's top is position 0, so the top gives the highest code.
inline std::int32_t daCodeFromSlider(int position) {
  return 4095 - position;
}
inline int daSliderPosition(std::int32_t code) {
  return 4095 - code;
}

}  // namespace halden
