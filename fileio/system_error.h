// SPDX-License-Identifier: LGPL-2.1-or-later
// The system's reason for a failed call, as the library and the programs
// give it.
#pragma once

#include <cerrno>
#include <string>

namespace fileio {

// The reason for errno (or err): the text every `why` of fileio and the
// programs' messages give, e.g. "Permission denied".
std::string systemError(int err = errno);

}  // namespace fileio
