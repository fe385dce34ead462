// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fake_ports.h"

#include "ioport/port_access.h"

// Holds one shared FakePorts record that the fake zebud::ports functions use instead of real port
// access: permit logs each request, and in reads 0xFF for unwritten ports.
FakePorts &fakePorts() {
  static FakePorts ports;
  return ports;
}

namespace zebud::ports {

int permit(uint16_t first, unsigned count, bool on) {
  fakePorts().permits.push_back({first, count, on});
  return on ? fakePorts().refuse : 0;
}
uint8_t in(uint16_t port) {
  auto it = fakePorts().memory.find(port);
  return it == fakePorts().memory.end() ? 0xFF : it->second;
}
void out(uint16_t port, uint8_t value) {
  fakePorts().memory[port] = value;
}
bool privileged() {
  return fakePorts().root;
}

}  // namespace zebud::ports
