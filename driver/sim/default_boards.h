// SPDX-License-Identifier: LGPL-2.1-or-later
// The board set a fresh boards file holds.
#pragma once

#include "sim/json_read.h"

namespace zebud::sim {

// The whole boards file document: clock, init_status and the five boards.
Json defaultBoards();

}  // namespace zebud::sim
