// SPDX-License-Identifier: LGPL-2.1-or-later
#include "comedi/comedi_devices.h"

#include <algorithm>
#include <charconv>

namespace zebud::comedi {
namespace {

constexpr const char *kExpected =
    "expected a device path (/dev/comedi1) or TYPE@BASE=DEVICE,... (19@0x280=/dev/comedi0)";

// Whole text as a number of the given base, no sign, within max.
std::optional<unsigned> number(std::string_view text, int base, unsigned max) {
  // from_chars takes no sign or prefix here, overflow comes back as an error, and the stop check
  // refuses trailing text such as "19x"; value > max then bounds it, so 256 fails as a board type.
  unsigned value = 0;
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

// A path is '/' with at least one more character and no ',' or '=' that would make it part of a
// list; "/" alone fails.
bool devicePath(std::string_view text) {
  return text.size() > 1 && text.front() == '/' && text.find(',') == std::string_view::npos &&
         text.find('=') == std::string_view::npos;
}

std::optional<DeviceMap::Entry> entry(std::string_view text, std::string &reason) {
  size_t at = text.find('@');
  size_t eq = text.find('=');
  // Only the first '@' and first '=' count; '=' before '@', as in "a=b@c", is refused, and a
  // device holding a further '=' later fails devicePath.
  if (at == std::string_view::npos || eq == std::string_view::npos || at > eq) {
    reason = "\"" + std::string(text) + "\" is not TYPE@BASE=DEVICE";
    return std::nullopt;
  }
  std::string_view base = text.substr(at + 1, eq - at - 1);
  // from_chars takes no 0x prefix, so it is dropped first; "0x" alone leaves an empty base that
  // number refuses.
  if (base.starts_with("0x") || base.starts_with("0X")) base.remove_prefix(2);
  auto type = number(text.substr(0, at), 10, 255);
  auto address = number(base, 16, 0xFFFF);
  std::string_view device = text.substr(eq + 1);
  // Checked as type, then address, then device, so reason names only the first bad part.
  if (!type) {
    reason = "\"" + std::string(text) + "\": board type is not a number 0..255";
  } else if (!address) {
    reason = "\"" + std::string(text) + "\": base is not a hexadecimal address 0..0xffff";
  } else if (!devicePath(device)) {
    reason = "\"" + std::string(text) + "\": device is not an absolute path";
  } else {
    return DeviceMap::Entry{static_cast<std::uint8_t>(*type), static_cast<std::uint16_t>(*address),
                            std::string(device)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DeviceMap::deviceFor(std::uint8_t type, std::uint16_t base) const {
  // With no list every board gets everyBoard_, the default or the one path given; with a list an
  // unlisted board gets nothing.
  if (entries_.empty()) return everyBoard_;
  for (const Entry &e : entries_) {
    if (e.type == type && e.base == base) return e.device;
  }
  return std::nullopt;
}

std::optional<DeviceMap> DeviceMap::parse(std::string_view text, std::string &reason) {
  DeviceMap map;
  // An empty value leaves everyBoard_ at kDefaultDevice.
  if (text.empty()) return map;
  if (text.find('=') == std::string_view::npos) {
    if (!devicePath(text)) {
      reason = kExpected;
      return std::nullopt;
    }
    map.everyBoard_ = std::string(text);
    return map;
  }
  // Each pass takes the text up to the next comma, or all of it when none is left; a trailing
  // comma leaves an empty entry, which entry refuses.
  while (true) {
    size_t comma = text.find(',');
    auto next = entry(text.substr(0, comma), reason);
    if (!next) return std::nullopt;
    // Boards match by number, so "19@280" and "19@0x280" are one board even when their devices
    // differ.
    bool repeated = std::any_of(map.entries_.begin(), map.entries_.end(), [&](const Entry &e) {
      return e.type == next->type && e.base == next->base;
    });
    if (repeated) {
      reason = "\"" + std::string(text.substr(0, comma)) + "\": that board is named twice";
      return std::nullopt;
    }
    map.entries_.push_back(std::move(*next));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return map;
}

}  // namespace zebud::comedi
