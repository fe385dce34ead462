// SPDX-License-Identifier: LGPL-2.1-or-later
// ZEBUD_COMEDI: which comedi device serves a board. Empty means /dev/comedi0
// for every board; a device path means that device for every board; a list
// "TYPE@BASE=DEVICE,..." maps board type and base address to devices for a
// PC with several (base in hexadecimal, 0x optional).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zebud::comedi {

inline constexpr const char *kDefaultDevice = "/dev/comedi0";

class DeviceMap {
 public:
  struct Entry {
    std::uint8_t type;
    std::uint16_t base;
    std::string device;
  };

  // The device for a board, or nothing when a list names none for it.
  std::optional<std::string> deviceFor(std::uint8_t type, std::uint16_t base) const;

  // Reads the variable's value; a malformed one gives nothing and a reason.
  static std::optional<DeviceMap> parse(std::string_view text, std::string &reason);

 private:
  std::string everyBoard_ = kDefaultDevice;  // used when entries_ is empty
  std::vector<Entry> entries_;
};

}  // namespace zebud::comedi
