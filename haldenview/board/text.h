// SPDX-License-Identifier: GPL-2.0-or-later
// Text for the panel's labels and message boxes: printf-style texts
// ("zebInit returned with error code %d"), whole however long, and numbers
// with a fixed count of decimals.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

namespace halden {

// As long as the text comes out: measured first, then made.
template <class... Args>
std::string formatText(const char *pattern, Args... args) {
  const int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  // The string's own terminating null takes the one snprintf adds.
  std::snprintf(text.data(), text.size() + 1, pattern, args...);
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
