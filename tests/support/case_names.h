// SPDX-License-Identifier: GPL-2.0-or-later
// Readable names for parameterised cases, made from their descriptions.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

// "idle after 19 sleeps" -> "IdleAfter19Sleeps": letters and digits only, as
// GoogleTest wants, each word starting upper-case.
inline std::string caseName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (char c : what) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0) {
      wordStart = true;
      continue;
    }
    name.push_back(wordStart ? static_cast<char>(std::toupper(u)) : c);
    wordStart = false;
  }
  return name;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: each case by its `what`.
struct ByWhat {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return caseName(info.param.what);
  }
};

// Prints a case as its description in GoogleTest's messages. A test file
// brings it in with `using testsupport::PrintTo;` in its cases' namespace.
template <class Case>
requires requires(const Case &c) {
  std::string_view(c.what);
}
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.what;
}

}  // namespace testsupport
