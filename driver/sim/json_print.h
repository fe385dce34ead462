// SPDX-License-Identifier: LGPL-2.1-or-later
// Printing the boards file.
#pragma once

#include <string>

#include "sim/json_read.h"

namespace zebud::sim {

// The JSON text as written: two-space indent, arrays of numbers and small
// records on one line so that EEPROM images stay easy to edit by hand.
std::string formatJson(const Json &doc);

}  // namespace zebud::sim
