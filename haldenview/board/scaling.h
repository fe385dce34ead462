// SPDX-License-Identifier: GPL-2.0-or-later
// Volt ranges of the monitor and the code-to-volt conversions with their
// display formats. No hardware access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The keys a scaling file set: those whose value scanned and left its range
// a finite step other than 0.
struct ScalingKeys {
  bool adMax = false;
  bool adMin = false;
  bool daMax = false;
  bool daMin = false;
  // "ADMIN=-3e+38 ignored: ...": each value that scanned but would have left
  // its range without a volts figure for every code, in the file's order.
  std::vector<std::string> refused;
};

// Reads "hald.cfg" from the current directory or, when there is none, from
// userScalingFile(): four lines ADMAX=, ADMIN=, DAMAX=, DAMIN= in that order.
// No file, or one that is not a regular readable file, changes nothing; a
// value that does not scan keeps what it had, and so does one that would
// make its range's step 0 or not finite, the range's two values judged
// together (one line on standard error names the file and the key); both
// steps are recomputed whenever a file could be opened. Returns the keys the
// file set.
ScalingKeys loadVoltRanges(ScalingSettings &settings);

// ${XDG_CONFIG_HOME:-$HOME/.config}/haldenview, the user's own folder for
// Haldenview's files; "" without an absolute folder to use.
std::string userConfigFolder();
// hald.cfg in userConfigFolder(), where a panel started from the desktop
// menu finds its ranges; "" without that folder.
std::string userScalingFile();

// The same scan over any byte source (the opened file).
ScalingKeys readVoltRanges(ScalingSettings &settings, console::Input &in);

// The volts of a range a board works in, from its lowest code to one step
// above its highest.
struct VoltRange {
  double min = 0;
  double max = 0;
};

// A board that says the volts of its ranges (a comedi device does) is shown
// in them: each limit the scaling file did not set is taken from the board's
// range, so the volts shown are the volts the board measures and makes; what
// the file set wins, and what neither says keeps the built-in value. Both
// steps are recomputed.
void takeBoardRanges(ScalingSettings &settings, const ScalingKeys &fromFile,
                     const std::optional<VoltRange> &ad, const std::optional<VoltRange> &da);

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
