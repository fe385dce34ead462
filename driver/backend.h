// SPDX-License-Identifier: LGPL-2.1-or-later
// The access backends behind the zebud entry points. Each backend lives in a
// file of its own and fills one Backend by field name; the entry points in
// zebud.cpp pick one by ZEBUD_BACKEND and route every call through it. An
// operation a backend does not offer stays empty (nullptr): its entry point
// then answers ZEB_ERR_UNSUPPORTED, with the usual out values and trace line.
#pragma once

#include <span>

#include "zebud.h"

namespace zebud {

struct Backend {
  const char *name;
  // open and close are never empty. Called by zebInit after the version check; a nonzero status
  // fails zebInit. The backend prints its own one-line reason on standard error.
  int (*open)();
  // Called by zebFree; releases everything open() and later calls took.
  int (*close)();
  int (*sleep)(unsigned milliseconds);
  int (*inp)(uint16_t port, uint8_t *value);
  int (*outp)(uint16_t port, uint8_t value);
  int (*initBoard)(uint8_t type, const BoardConfigBlock &block, BoardHandle *handle);
  int (*freeBoard)(BoardHandle handle);
  int (*getEeprom)(BoardHandle handle, uint16_t address, uint8_t *value);
  int (*setEeprom)(BoardHandle handle, uint16_t address, uint8_t value);
  int (*adSetSettings)(BoardHandle handle, const ADSettings &settings);
  int (*adScan)(BoardHandle handle, const ADScanRecord &scan, int16_t *samples);
  int (*dioSetConfig)(BoardHandle handle, uint8_t *config);
  int (*dioInputByte)(BoardHandle handle, uint8_t port, uint8_t *value);
  int (*dioOutputByte)(BoardHandle handle, uint8_t port, uint8_t value);
  int (*daConvertScan)(BoardHandle handle, const DAScanRecord &scan);
};

extern const Backend simBackend;     // sim/sim_backend.cpp: the simulated PC (default)
extern const Backend ioportBackend;  // ioport_backend.cpp: real x86 port I/O
extern const Backend comediBackend;  // comedi_backend.cpp: comedi devices through comedilib

// A real sleep, for the backends that drive hardware (ioport_backend.cpp).
int sleepFor(unsigned milliseconds);

// Every backend ZEBUD_BACKEND can name; the first is the default.
std::span<const Backend *const> backends();

// The version code this build of the library accepts (one per shared library).
unsigned acceptedVersion();

}  // namespace zebud
