// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's settings: the system configuration file (/etc/zebud.conf)
// and, over it, the environment. Read once at each zebInit; the front, the
// simulated boards' store and the comedi backend take their values from
// settings(), never from getenv.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zebud {

inline constexpr const char *kConfigFile = "/etc/zebud.conf";
inline constexpr std::chrono::duration<double> kDefaultLockTimeout{10};
inline constexpr double kMostLockTimeout = 3600;

// One setting: its text, and where it was given for the messages that name
// it ("ZEBUD_SIM", "/etc/zebud.conf:4"), empty when nothing gave it.
struct Setting {
  std::string value;
  std::string origin;
  bool given() const { return !origin.empty(); }
};

struct Settings {
  std::string file = kConfigFile;  // the configuration file looked for
  Setting backend;                 // backend, ZEBUD_BACKEND: the backend's name
  Setting comedi;                  // comedi, ZEBUD_COMEDI: the comedi device map
  Setting boards;                  // boards, ZEBUD_SIM: the simulated boards file
  std::chrono::duration<double> lockTimeout = kDefaultLockTimeout;  // lock_timeout
};

// "1.5 s": seconds as messages give them, with a decimal point whatever the
// program's locale.
std::string secondsText(std::chrono::duration<double> seconds);

// A number of seconds from 0 to kMostLockTimeout, written with digits and at
// most one decimal point whatever the program's locale; nothing otherwise.
std::optional<double> parseSeconds(std::string_view text);

// The configuration file's text: `key = value` lines, blank lines and lines
// whose first non-blank is `#`. Nothing, with why naming the line
// ("FILE:LINE: ..."), when a line is malformed: an unknown key, a key given
// twice, a value missing or not valid for its key.
std::optional<Settings> parseConfiguration(std::string_view text, const std::string &file,
                                           std::string &why);

// The configuration file at path, read only when nobody but root or the
// caller could have written it; a missing file gives the defaults. Nothing,
// with why, when it cannot be read or is not to be trusted or malformed.
std::optional<Settings> readConfiguration(const std::string &path, std::string &why);

// The environment's settings over those of the file. A variable set to ""
// counts as not set. A bad ZEBUD_LOCK_TIMEOUT is told in one line and
// leaves the limit as it was.
void applyEnvironment(Settings &settings);

// The settings for one opening of the library: the file ZEBUD_CONFIG names
// (ignored in a program with raised privileges) or /etc/zebud.conf, then the
// environment. Nothing when the file refuses, after one line saying why.
std::optional<Settings> readSettings();

// The settings of the current opening (zebud.cpp keeps them); the defaults
// while the library is closed.
const Settings &settings();

}  // namespace zebud
