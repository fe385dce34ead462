// SPDX-License-Identifier: GPL-2.0-or-later
#include "number.h"

#include <charconv>

namespace cli {

std::optional<std::uint32_t> parseNumber(std::string_view text, int base, std::uint32_t max) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  // from_chars takes no sign, white space or prefix for an unsigned value:
  // "-1", " 5" and "0x0x5" end at their first character.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace cli
