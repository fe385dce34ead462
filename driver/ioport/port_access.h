// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw x86 port operations under the ioport backend. They live apart from
// the backend so that tests link fake ones in their place and never touch a
// real I/O port.
#pragma once

#include <cstdint>

namespace zebud::ports {

// ioperm(2): 0 on success, else the errno it failed with (ENOSYS where the
// machine has no I/O ports).
int permit(uint16_t first, unsigned count, bool on);
uint8_t in(uint16_t port);
// Whether the process runs as root: tells a normal user's EPERM from lockdown's.
bool privileged();
void out(uint16_t port, uint8_t value);

}  // namespace zebud::ports
