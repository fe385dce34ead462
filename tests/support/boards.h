// SPDX-License-Identifier: GPL-2.0-or-later
// Builders of boards-file documents. tests/e2e/harness.py has the same
// builders with the same defaults, so both languages write the same files.
#pragma once

#include <nlohmann/json.hpp>

namespace testsupport {

// Ordered, as the library keeps a file's keys in the order they were written.
using Json = nlohmann::ordered_json;

// Each board starts from a new board's contents; keys then replace or add
// fields, and a null key removes one (to test what a missing field means).

// Talvo serial board: EEPROM erased (32 x 0xFF), registers 256 x 0.
Json serialBoard(int base = 0x300, const Json &keys = Json::object());
// Analog calibration board of the given type: EEPROM erased (128 x 0xFF).
Json analogBoard(int type = 15, int base = 0x300, const Json &keys = Json::object());
// Halden data-acquisition board: 16 A/D channels at 0, D/A codes mid-scale,
// digital input 0 and output 0.
Json daqBoard(int base = 0x280, const Json &keys = Json::object());

// The whole document: clock, then the boards, then the top-level keys.
Json boardsFile(Json boards, const char *clock = "virtual", const Json &top = Json::object());

}  // namespace testsupport
