// SPDX-License-Identifier: GPL-2.0-or-later
// The file that --save writes and --load and --verify read: a header line,
// then the 128 bytes as addressed lines of hexadecimal, text a person can
// read and diff:
//
//   calview-eeprom model=Kestrin size=128 saved=2026-12-13T14:53:49Z
//   # comments, here and after any line's content
//   00: 59 74 7A 95 15 00 01 01 FF FF FF FF FF FF FF FF
//   10: ...
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "calview.h"
#include "input.h"

namespace calview {

struct ImageFile {
  std::uint8_t boardType;  // ZEB_BOARD_*
  Eeprom bytes;
};

// The whole text of a saved EEPROM, the time in UTC.
std::string formatImageFile(std::uint8_t boardType, std::uint16_t base, const Eeprom &bytes,
                            std::time_t saved);

// The text of a file as an EEPROM image, or nullopt and the reason in why:
// "line 7: ..." for a line that cannot be used, "byte 0x7f is missing"
// when lines leave a byte out. Text from the file in why is escaped.
std::optional<ImageFile> parseImageFile(console::Input &in, std::string &why);

// Reads and parses the file at path. Only a regular file is read; a FIFO or
// a device is refused at once, without waiting on it.
std::optional<ImageFile> readImageFile(const std::string &path, std::string &why);

}  // namespace calview
