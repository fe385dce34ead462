// SPDX-License-Identifier: GPL-2.0-or-later
// One environment variable set (or unset) for a scope.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets name to value, or unsets it for nullopt; the destructor puts back the
// value it had, or unsets it again if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
