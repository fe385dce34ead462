// SPDX-License-Identifier: LGPL-2.1-or-later
#include "escaped.h"

#include <cstdio>

namespace terminal {
namespace {

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// How many bytes of the UTF-8 character at text[at] may be shown as they
// are: 0 for a byte that starts none, a sequence cut short or a C1 control.
std::size_t printableCharacter(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length == 0 || text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(static_cast<unsigned char>(text[at + i]))) return 0;
  }
  // U+0080..U+009F, CSI among them, act on a terminal as ESC sequences do.
  if (lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;
  return length;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = printableCharacter(text, at); length > 0) {
      shown.append(text.substr(at, length));
      at += length;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at]));
    shown += hex;
    ++at;
  }
  return shown;
}

std::string quoted(std::string_view text) {
  return "'" + escaped(text) + "'";
}

}  // namespace terminal
