// SPDX-License-Identifier: GPL-2.0-or-later
#include "escape.h"

namespace cli {

std::string quoted(std::string_view text) {
  return "'" + escaped(text) + "'";
}

}  // namespace cli
