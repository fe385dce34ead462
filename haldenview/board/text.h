// SPDX-License-Identifier: GPL-2.0-or-later
// Text for the panel's labels and message boxes: short printf-style texts
// ("zebInit returned with error code %d") and numbers with a fixed count of
// decimals.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

namespace halden {

template <class... Args>
std::string formatText(const char *pattern, Args... args) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

// "%.*f" with a decimal point whatever the locale: the Qt application object
// switches the C library to the user's locale, whose decimal sign may be a
// comma, while the scaling file and every reader of the panel expect a point.
// Room for the largest double's 309 digits with up to 80 decimals.
inline std::string fixedText(double value, int decimals) {
  char text[400];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return error == std::errc() ? std::string(text, end) : std::string();
}

}  // namespace halden
