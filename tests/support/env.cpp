// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/env.h"

#include <stdlib.h>

namespace testsupport {
namespace {

void put(const std::string &name, const std::optional<std::string> &value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
  // The old value is copied into saved_ before put() changes the variable; saved_ stays nullopt
  // when it was unset, so the destructor unsets it.
  if (const char *old = ::getenv(name)) saved_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() {
  put(name_, saved_);
}

}  // namespace testsupport
