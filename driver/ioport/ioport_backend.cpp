// SPDX-License-Identifier: LGPL-2.1-or-later
// Real port I/O on Linux. Each access asks the kernel, the first time, for
// exactly the block of eight ports it falls in (one serial board decodes
// eight), and zebFree gives every block back. Plain port access (board type
// 127) is the only board that opens here: the analog and data-acquisition
// boards are the simulation's and the comedi backend's, so their operations
// stay empty.
#include <time.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"
#include "ioport/port_access.h"
#include "report.h"

namespace zebud {
namespace {

constexpr unsigned kBlock = 8;
constexpr unsigned kBlocks = 65536 / kBlock;

struct IoPorts {
  std::bitset<kBlocks> granted;
  std::bitset<kBlocks> refused;  // asked once, refused: never asked again
  bool reported = false;         // the reason is printed once per run
};
IoPorts state;

std::string reason(int error) {
  if (error == EPERM && !ports::privileged()) {
    return "permission denied; you probably have to be root (or grant the program CAP_SYS_RAWIO)";
  }
  if (error == EPERM) {
    return "refused although running as root; the kernel's lockdown forbids port access "
           "(see /sys/kernel/security/lockdown)";
  }
  if (error == ENOSYS) {
    return "this machine has no I/O port access (not an x86 PC, or the kernel lacks it); "
           "use ZEBUD_BACKEND=sim";
  }
  return std::string("ioperm failed: ") + std::strerror(error);
}

// True when the block holding `port` may be used, asking the kernel the first time.
bool allowed(uint16_t port) {
  unsigned block = port / kBlock;
  if (state.granted[block]) return true;
  if (state.refused[block]) return false;
  uint16_t first = static_cast<uint16_t>(block * kBlock);
  int error = ports::permit(first, kBlock, true);
  if (error == 0) {
    state.granted[block] = true;
    return true;
  }
  state.refused[block] = true;
  if (!state.reported) {
    state.reported = true;
    char ports[32];
    std::snprintf(ports, sizeof ports, "0x%x-0x%x", first, first + kBlock - 1);
    report(std::string("no access to I/O ports ") + ports + ": " + reason(error));
  }
  return false;
}

int open() {
  state = IoPorts{};
  return ZEB_OK;
}

int close() {
  for (unsigned block = 0; block < kBlocks; ++block) {
    if (state.granted[block]) ports::permit(static_cast<uint16_t>(block * kBlock), kBlock, false);
  }
  state = IoPorts{};
  return ZEB_OK;
}

int inp(uint16_t port, uint8_t *value) {
  if (!allowed(port)) {
    *value = 0xFF;  // what a board that does not answer looks like
    return ZEB_ERR_IO;
  }
  *value = ports::in(port);
  return ZEB_OK;
}

int outp(uint16_t port, uint8_t value) {
  if (!allowed(port)) return ZEB_ERR_IO;
  ports::out(port, value);
  return ZEB_OK;
}

// Generic port access: nothing to open, nothing to keep.
int initBoard(uint8_t type, const BoardConfigBlock &, OpenedBoard &opened) {
  if (type != ZEB_BOARD_PORTS) return ZEB_ERR_UNSUPPORTED;
  opened = {BoardKind::kPorts, nullptr};
  return ZEB_OK;
}

int freeBoard(BoardObject) {
  return ZEB_OK;
}

}  // namespace

int sleepFor(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return ZEB_OK;
}

const Backend ioportBackend{
    .name = "ioport",
    .open = open,
    .close = close,
    .sleep = sleepFor,
    .inp = inp,
    .outp = outp,
    .initBoard = initBoard,
    .freeBoard = freeBoard,
    .getEeprom = nullptr,
    .setEeprom = nullptr,
    .adSetSettings = nullptr,
    .adScan = nullptr,
    .dioSetConfig = nullptr,
    .dioInputByte = nullptr,
    .dioOutputByte = nullptr,
    .daConvertScan = nullptr,
    .boardInfo = nullptr,
    .adStreamStart = nullptr,
    .adStreamRead = nullptr,
    .adStreamLost = nullptr,
    .adStreamStop = nullptr,
};

}  // namespace zebud
