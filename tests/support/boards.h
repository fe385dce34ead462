// SPDX-License-Identifier: GPL-2.0-or-later
// Builders of boards-file documents. What a new board holds comes from
// new_boards.json, which tests/e2e/harness.py reads too, so both languages
// write the same files.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace testsupport {

// Ordered, as the library keeps a file's keys in the order they were written.
using Json = nlohmann::ordered_json;

// Each board starts from a new board's contents (new_boards.json); keys then
// replace or add fields, and a null key removes one (to test what a missing
// field means). nullopt for base or type: the new board's.

// Talvo serial board: EEPROM erased (32 x 0xFF), registers 256 x 0, at 0x300.
Json serialBoard(std::optional<int> base = std::nullopt, const Json &keys = Json::object());
// Analog calibration board (a Varnel at 0x300 unless told): EEPROM erased (128 x 0xFF).
Json analogBoard(std::optional<int> type = std::nullopt, std::optional<int> base = std::nullopt,
                 const Json &keys = Json::object());
// Halden data-acquisition board at 0x280: 16 A/D channels at 0, D/A codes
// mid-scale, digital input 0 and output 0.
Json daqBoard(std::optional<int> base = std::nullopt, const Json &keys = Json::object());

// The whole document: clock, then the boards, then the top-level keys.
Json boardsFile(Json boards, const char *clock = "virtual", const Json &top = Json::object());

}  // namespace testsupport
