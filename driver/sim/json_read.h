// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the boards file: typed field access that names the place of a fault
// ("boards[0].eeprom[3]: expected an integer 0..255").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zebud::sim {

// Ordered so that a file written back keeps its keys in the order the user wrote them.
using Json = nlohmann::ordered_json;

// A fault in the boards file; what() is "place: what is wrong" without the file name.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The integer value of j, if it is a JSON integer that fits in 64 bits.
std::optional<int64_t> integerOf(const Json &j);

// The member key of object j, or nullptr when it is missing or null (both mean "default").
const Json *member(const Json &j, const char *key);

int64_t readInteger(const Json &j, const std::string &where, int64_t low, int64_t high);

// An array of at most maxCount bytes; missing bytes are the caller's to fill.
std::vector<uint8_t> readBytes(const Json &j, const std::string &where, size_t maxCount);

std::string fieldName(const std::string &where, const char *key);

// One change a call made to a board, applied to that board's object in a
// freshly read copy of the file so that nothing else in it changes. Returns
// whether the board's object changed: false when it held the values already.
using Edit = std::function<bool(Json &board)>;

// Sets board[key][index] = value, creating or lengthening the array with fill
// (to at least minSize entries).
Edit setArrayElement(std::string key, size_t index, int64_t value, int64_t fill,
                     size_t minSize = 0);
// Sets board[key] = value.
Edit setMember(std::string key, Json value);

// Which board of the file an edit belongs to: its position when loaded, and
// what identifies it should the file have been reordered meanwhile.
struct BoardRef {
  size_t index = 0;
  std::string kind;
  uint16_t base = 0;
  int type = -1;            // -1: the serial board has no type code
  int typeWhenAbsent = -1;  // the code a board of this kind has without "type"; -1: none
};

}  // namespace zebud::sim
