// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ioport/port_access.h"

#include <unistd.h>

#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

namespace zebud::ports {

#if defined(__x86_64__) || defined(__i386__)

int permit(uint16_t first, unsigned count, bool on) {
  return ioperm(first, count, on ? 1 : 0) == 0 ? 0 : errno;
}
uint8_t in(uint16_t port) {
  return inb(port);
}
void out(uint16_t port, uint8_t value) {
  outb(value, port);
}

#else

// No I/O port space on this processor: every access is refused up front.
int permit(uint16_t, unsigned, bool) {
  return ENOSYS;
}
uint8_t in(uint16_t) {
  return 0xFF;
}
void out(uint16_t, uint8_t) {}

#endif

bool privileged() {
  return geteuid() == 0;
}

}  // namespace zebud::ports
