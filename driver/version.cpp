// SPDX-License-Identifier: LGPL-2.1-or-later
#include "backend.h"

// Each shared library is built from this file with its own code (see CMakeLists.txt).
unsigned zebud::acceptedVersion() {
  return ZEBUD_ACCEPTED_VERSION;
}
