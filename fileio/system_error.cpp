// SPDX-License-Identifier: LGPL-2.1-or-later
#include "system_error.h"

#include <cstring>

namespace fileio {

std::string systemError(int err) {
  return std::strerror(err);
}

}  // namespace fileio
