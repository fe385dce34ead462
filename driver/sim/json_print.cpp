// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/json_print.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace zebud::sim {
namespace {

constexpr size_t kOneLineWidth = 80;

// j as nlohmann::json::dump writes it on one line, invalid UTF-8 replaced.
std::string dumped(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends text as a JSON string, as dumped() would write it. Printable ASCII
// other than '"' and '\' (every key and string the library writes) stands as
// it is; the rest is left to dumped() for its escapes.
void appendString(const std::string &text, std::string &out) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += dumped(Json(text));
  }
}

// Appends j as dumped() would write it. Every save writes the
// whole file, and dump() costs an allocation and a locale lookup for each
// value, most of a save's time with EEPROM images and register files: the
// integers and strings are written here directly.
void appendScalar(const Json &j, std::string &out) {
  char digits[24];
  std::to_chars_result written{};
  switch (j.type()) {
    case Json::value_t::number_unsigned:
      written = std::to_chars(std::begin(digits), std::end(digits), j.get<uint64_t>());
      out.append(digits, written.ptr);
      break;
    case Json::value_t::number_integer:
      written = std::to_chars(std::begin(digits), std::end(digits), j.get<int64_t>());
      out.append(digits, written.ptr);
      break;
    case Json::value_t::string:
      appendString(j.get_ref<const std::string &>(), out);
      break;
    default:  // true, false, null and floating-point numbers
      out += dumped(j);
      break;
  }
}

bool isScalar(const Json &j) {
  return !j.is_structured();
}

// Appends j on one line when it holds numbers only (EEPROM images, register
// files), or scalars and small records that fit in kOneLineWidth; otherwise
// leaves out as it was and returns false.
bool appendOneLine(const Json &j, std::string &out) {
  const size_t start = out.size();
  const auto fail = [&] {
    out.resize(start);
    return false;
  };
  if (j.is_array()) {
    bool numbers = true;
    out += '[';
    bool first = true;
    for (const Json &element : j) {
      if (!first) out += ", ";
      first = false;
      numbers = numbers && element.is_number();
      if (isScalar(element)) {
        appendScalar(element, out);
      } else if (!element.is_object() || !appendOneLine(element, out)) {
        return fail();
      }
    }
    out += ']';
    return numbers || out.size() - start <= kOneLineWidth ? true : fail();
  }
  out += '{';
  bool first = true;
  for (const auto &[key, value] : j.items()) {
    if (!isScalar(value)) return fail();
    if (!first) out += ", ";
    first = false;
    appendString(key, out);
    out += ": ";
    appendScalar(value, out);
  }
  out += '}';
  return out.size() - start <= kOneLineWidth ? true : fail();
}

void format(const Json &j, int indent, std::string &out) {
  if (isScalar(j)) {
    appendScalar(j, out);
    return;
  }
  if (j.empty()) {
    out += j.is_array() ? "[]" : "{}";
    return;
  }
  if (indent > 0 && appendOneLine(j, out)) return;
  const size_t inner = static_cast<size_t>(indent) + 2;
  out += j.is_array() ? "[\n" : "{\n";
  bool first = true;
  if (j.is_array()) {
    for (const Json &element : j) {
      if (!first) out += ",\n";
      first = false;
      out.append(inner, ' ');
      format(element, indent + 2, out);
    }
  } else {
    for (const auto &[key, value] : j.items()) {
      if (!first) out += ",\n";
      first = false;
      out.append(inner, ' ');
      appendString(key, out);
      out += ": ";
      format(value, indent + 2, out);
    }
  }
  out += '\n';
  out.append(static_cast<size_t>(indent), ' ');
  out += j.is_array() ? ']' : '}';
}

}  // namespace

std::string formatJson(const Json &doc) {
  std::string out;
  format(doc, 0, out);
  out += "\n";
  return out;
}

}  // namespace zebud::sim
