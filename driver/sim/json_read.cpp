// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/json_read.h"

namespace zebud::sim {

// A float such as 5.0 is not an integer here, and neither is an unsigned value above INT64_MAX:
// both give nullopt.
std::optional<int64_t> integerOf(const Json &j) {
  if (j.is_number_unsigned()) {
    auto value = j.get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

const Json *member(const Json &j, const char *key) {
  auto it = j.find(key);
  // A null member counts as missing, so "key": null reads as the default.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t readInteger(const Json &j, const std::string &where, int64_t low, int64_t high) {
  std::optional<int64_t> value = integerOf(j);
  // Both bounds are inclusive; a float, string or out-of-range value throws with where naming the
  // field.
  if (!value || *value < low || *value > high) {
    throw FileError(where + ": expected an integer " + std::to_string(low) + ".." +
                    std::to_string(high));
  }
  return *value;
}

std::vector<uint8_t> readBytes(const Json &j, const std::string &where, size_t maxCount) {
  // The count is checked before any element, and each element's fault names its own index, as in
  // "eeprom[3]".
  if (!j.is_array() || j.size() > maxCount) {
    throw FileError(where + ": expected an array of at most " + std::to_string(maxCount) +
                    " integers 0..255");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < j.size(); ++i) {
    bytes.push_back(
        static_cast<uint8_t>(readInteger(j[i], where + "[" + std::to_string(i) + "]", 0, 255)));
  }
  return bytes;
}

std::string fieldName(const std::string &where, const char *key) {
  return where + "." + key;
}

Edit setArrayElement(std::string key, size_t index, int64_t value, int64_t fill, size_t minSize) {
  return [key = std::move(key), index, value, fill, minSize](Json &board) {
    Json &array = board[key];
    bool changed = !array.is_array();
    if (changed) array = Json::array();
    // Pads with fill until index exists and the size reaches minSize. For example, [1, 2] with
    // index 4 and fill 0 becomes [1, 2, 0, 0, 0], and growing counts as a change.
    for (; array.size() <= index || array.size() < minSize; changed = true) array.push_back(fill);
    // Only an integer equal to value is left alone; an element holding 5.0 is rewritten as 5.
    if (integerOf(array[index]) == value) return changed;
    array[index] = value;
    return true;
  };
}

Edit setMember(std::string key, Json value) {
  return [key = std::move(key), value = std::move(value)](Json &board) {
    Json &member = board[key];
    // 5.0 equals 5 in JSON, but only an integer reads back as one.
    if (member == value && member.is_number_float() == value.is_number_float()) return false;
    member = value;
    return true;
  };
}

}  // namespace zebud::sim
