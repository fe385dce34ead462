// SPDX-License-Identifier: LGPL-2.1-or-later
// The access backends behind the zebud entry points. Each backend lives in a
// file of its own and fills one Backend by field name; the entry points in
// zebud.cpp pick one by ZEBUD_BACKEND and route every call through it. An
// operation a backend does not offer stays empty (nullptr): its entry point
// then answers ZEB_ERR_UNSUPPORTED, with the usual out values and trace line.
//
// Handles belong to the front: zebInitBoard asks the backend to open a board,
// and the front numbers what it opened. Every board operation reaches the
// backend with the backend's own board object, already checked to be open
// and of the kind the operation needs; a backend never sees a handle number.
#pragma once

#include <span>
#include <string>

#include "zebud.h"

namespace zebud {

// What a handle stands for, named as in the boards file; each board operation
// takes one kind, zebFreeBoard any.
enum class BoardKind : uint8_t {
  kPorts,   // plain port access (board type 127): no board behind it
  kAnalog,  // an analog I/O board: its calibration EEPROM
  kDaq,     // a data-acquisition board: A/D, D/A and digital I/O
};

// A board as its backend keeps it. The front stores it beside the handle and
// gives it back to the same backend, which alone knows its type (nullptr
// where a backend keeps nothing, as for plain port access).
using BoardObject = void *;

struct OpenedBoard {
  BoardKind kind;
  BoardObject board;
};

struct Backend {
  const char *name;
  // open and close are never empty. Called by zebInit after the version check; a nonzero status
  // fails zebInit. The backend prints its own one-line reason on standard error.
  int (*open)();
  // Called by zebFree once every open board has been freed; releases everything open() took.
  int (*close)();
  int (*sleep)(unsigned milliseconds);
  int (*inp)(uint16_t port, uint8_t *value);
  int (*outp)(uint16_t port, uint8_t value);
  // On success fills opened; on failure leaves nothing open.
  int (*initBoard)(uint8_t type, const BoardConfigBlock &block, OpenedBoard &opened);
  // Releases what initBoard opened. The handle is gone whatever the status.
  int (*freeBoard)(BoardObject board);
  int (*getEeprom)(BoardObject board, uint16_t address, uint8_t *value);
  int (*setEeprom)(BoardObject board, uint16_t address, uint8_t value);
  int (*adSetSettings)(BoardObject board, const ADSettings &settings);
  int (*adScan)(BoardObject board, const ADScanRecord &scan, int16_t *samples);
  int (*dioSetConfig)(BoardObject board, uint8_t *config);
  int (*dioInputByte)(BoardObject board, uint8_t port, uint8_t *value);
  int (*dioOutputByte)(BoardObject board, uint8_t port, uint8_t value);
  int (*daConvertScan)(BoardObject board, const DAScanRecord &scan);
  // Fills every field of info after size (the front checks size and sets it).
  int (*boardInfo)(BoardObject board, ZebBoardInfo &info);
  // Streaming (zebADStreamStart(3)), all four present or all empty. The front
  // has checked the record's size, the channels (low <= high <= 15), the rate
  // (finite, above 0) and the pointers; the backend checks what its device
  // can do, and refuses a second stream on one board with ZEB_ERR_ARGUMENT.
  // On success start writes back the rate and buffer the device keeps.
  int (*adStreamStart)(BoardObject board, ZebStream &stream);
  // samples has room for maxScans scans; scansRead is 0 on entry.
  int (*adStreamRead)(BoardObject board, int16_t *samples, uint32_t maxScans, uint32_t &scansRead,
                      uint32_t timeoutMs);
  int (*adStreamLost)(BoardObject board, uint64_t &scans);
  // ZEB_OK also when no stream runs; the front calls it before freeBoard.
  int (*adStreamStop)(BoardObject board);
};

extern const Backend simBackend;     // sim/sim_backend.cpp: the simulated PC (default)
extern const Backend ioportBackend;  // ioport/ioport_backend.cpp: real x86 port I/O
extern const Backend comediBackend;  // comedi/comedi_backend.cpp: comedi devices through comedilib

// Gives the front the reason why the call under way fails, and returns
// status, a failing one: `return failure(ZEB_ERR_IO, "...: Input/output
// error")`. The front tells it under its one rule (ToldReasons, report.h),
// kept per board, call and digital port: a backend never prints a board's
// failure itself. What concerns no board (zebInit's reasons, a refused I/O
// port) the backend tells with report() as before, once per opening.
int failure(int status, std::string reason);

// A real sleep, for the backends that drive hardware (ioport/ioport_backend.cpp).
int sleepFor(unsigned milliseconds);

// Every backend ZEBUD_BACKEND can name; the first is the default.
std::span<const Backend *const> backends();
// Their names, as messages list them: "sim, ioport, comedi".
std::string backendNames();

// The version code this build of the library accepts (one per shared library).
unsigned acceptedVersion();

}  // namespace zebud
