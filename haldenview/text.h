// SPDX-License-Identifier: GPL-2.0-or-later
// printf-style text for the panel's labels and message boxes: short texts in
// fixed formats ("%4.3f", "zebInit returned with error code %d").
#pragma once

#include <cstdio>
#include <string>

namespace halden {

template <class... Args>
std::string FormatText(const char *pattern, Args... args) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace halden
