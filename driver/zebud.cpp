// SPDX-License-Identifier: LGPL-2.1-or-later
// The C entry points: argument checks, the open/closed state, tracing and the
// choice of backend. Everything board-specific sits behind zebud::Backend.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include "backend.h"
#include "report.h"
#include "trace.h"

namespace zebud {
namespace {

// ZEBUD_BACKEND picks one by name; the first is the default.
constexpr std::array<const Backend *, 3> kBackends{&simBackend, &ioportBackend, &comediBackend};

// The library's one state record. The mutex keeps two threads' calls from
// interleaving: Haldenview writes its outputs from a thread of its own.
struct Library {
  std::mutex mutex;
  const Backend *backend = nullptr;  // set while zebInit has succeeded
  Trace trace;
};

Library &library() {
  static Library lib;
  return lib;
}

// True while the process has one thread: no other call can then overlap
// this one, so the lock's two atomic operations are skipped, as glibc's own
// stdio does. The C library clears the flag before a second thread starts,
// and that thread sees everything done before, so no call goes unguarded
// (no backend starts a thread inside a call).
bool alone() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// Every entry point's one path: the library lock, body (which gives the
// status), then the trace line describing the call as it ended. No exception
// leaves the C interface: whatever escapes becomes ZEB_ERR_BACKEND.
template <class Body, class Line>
int traced(Body &&body, Line &&line) noexcept {
  try {
    Library &lib = library();
    std::unique_lock lock(lib.mutex, std::defer_lock);
    if (!alone()) lock.lock();
    int status = body(lib);
    if (lib.trace.on()) lib.trace.write(line(status).text());
    return status;
  } catch (...) {
    return ZEB_ERR_BACKEND;
  }
}

// A board or port call: refused for bad arguments or while the library is not
// open, ZEB_ERR_UNSUPPORTED when the backend leaves the operation empty,
// otherwise the answer of invoke(operation).
template <class Operation, class Invoke, class Line>
int dispatch(Operation Backend::*op, bool argumentsValid, Invoke &&invoke, Line &&line) noexcept {
  return traced(
      [&](const Library &lib) {
        if (!argumentsValid) return ZEB_ERR_ARGUMENT;
        if (lib.backend == nullptr) return ZEB_ERR_NOT_OPEN;
        Operation operation = lib.backend->*op;
        if (operation == nullptr) return ZEB_ERR_UNSUPPORTED;
        return invoke(operation);
      },
      line);
}

const Backend *findBackend(std::string_view name) {
  if (name.empty()) return kBackends.front();
  for (const Backend *backend : kBackends) {
    if (name == backend->name) return backend;
  }
  return nullptr;
}

void reportUnknownBackend(std::string_view name) {
  std::string known;
  for (const Backend *backend : kBackends) {
    if (!known.empty()) known += ", ";
    known += backend->name;
  }
  report("unknown backend \"" + std::string(name) + "\" in ZEBUD_BACKEND (known: " + known + ")");
}

int open(Library &lib, unsigned version) {
  if (lib.backend != nullptr) {
    // Already open: keep the open boards and handles; only the version counts.
    return version == acceptedVersion() ? ZEB_OK : ZEB_ERR_VERSION;
  }
  // Settings are read again at every opening, never cached for the process.
  lib.trace.reset();
  if (version != acceptedVersion()) return ZEB_ERR_VERSION;
  const char *env = std::getenv("ZEBUD_BACKEND");
  std::string_view name = env != nullptr ? env : "";
  const Backend *backend = findBackend(name);
  if (backend == nullptr) {
    reportUnknownBackend(name);
    return ZEB_ERR_BACKEND;
  }
  int status = backend->open();
  if (status == ZEB_OK) lib.backend = backend;
  return status;
}

// What a read shows in the trace: the byte given back, or an empty bus.
unsigned shown(const uint8_t *value) {
  return value != nullptr ? *value : 0xFF;
}

bool validRange(const ADScanRecord &scan) {
  return scan.lowChannel <= scan.highChannel && scan.highChannel <= 15;
}

}  // namespace

std::span<const Backend *const> backends() {
  return kBackends;
}

}  // namespace zebud

using zebud::Backend;
using zebud::dispatch;
using zebud::TraceLine;

extern "C" {

ZEBUD_API int zebInit(unsigned version) {
  return zebud::traced(
      [&](zebud::Library &lib) { return zebud::open(lib, version); },
      [&](int status) { return TraceLine("zebInit").hex(version).status(status); });
}

ZEBUD_API int zebInitBoard(uint8_t type, const BoardConfigBlock *block, BoardHandle *handle) {
  if (handle != nullptr) *handle = 0;
  return dispatch(
      &Backend::initBoard, block != nullptr && handle != nullptr,
      [&](auto initBoard) {
        int status = initBoard(type, *block, handle);
        if (status != ZEB_OK) *handle = 0;
        return status;
      },
      [&](int status) {
        TraceLine line("zebInitBoard");
        line.dec(type).hex(block ? block->base : 0).status(status);
        if (status == ZEB_OK) line.word("handle").dec(*handle);
        return line;
      });
}

ZEBUD_API int zebSleep(unsigned milliseconds) {
  return dispatch(
      &Backend::sleep, true, [&](auto sleep) { return sleep(milliseconds); },
      [&](int) { return TraceLine("zebSleep").dec(milliseconds); });
}

ZEBUD_API int zebInp(uint16_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;  // what an empty bus gives
  return dispatch(
      &Backend::inp, value != nullptr, [&](auto inp) { return inp(port, value); },
      [&](int) { return TraceLine("zebInp").hex(port).hex(zebud::shown(value)); });
}

ZEBUD_API int zebOutp(uint16_t port, uint8_t value) {
  return dispatch(
      &Backend::outp, true, [&](auto outp) { return outp(port, value); },
      [&](int) { return TraceLine("zebOutp").hex(port).hex(value); });
}

ZEBUD_API int zebGetEEPROM(BoardHandle handle, uint16_t address, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return dispatch(
      &Backend::getEeprom, value != nullptr,
      [&](auto getEeprom) { return getEeprom(handle, address, value); },
      [&](int status) {
        return TraceLine("zebGetEEPROM")
            .dec(handle)
            .hex(address)
            .hex(zebud::shown(value))
            .status(status);
      });
}

ZEBUD_API int zebSetEEPROM(BoardHandle handle, uint16_t address, uint8_t value) {
  return dispatch(
      &Backend::setEeprom, true, [&](auto setEeprom) { return setEeprom(handle, address, value); },
      [&](int status) {
        return TraceLine("zebSetEEPROM").dec(handle).hex(address).hex(value).status(status);
      });
}

ZEBUD_API int zebADSetSettings(BoardHandle handle, const ADSettings *settings) {
  return dispatch(
      &Backend::adSetSettings, settings != nullptr,
      [&](auto adSetSettings) { return adSetSettings(handle, *settings); },
      [&](int status) { return TraceLine("zebADSetSettings").dec(handle).status(status); });
}

ZEBUD_API int zebADScan(BoardHandle handle, const ADScanRecord *scan, int16_t *samples) {
  bool valid = scan != nullptr && samples != nullptr && zebud::validRange(*scan);
  int status = dispatch(
      &Backend::adScan, valid, [&](auto adScan) { return adScan(handle, *scan, samples); },
      [&](int status) {
        TraceLine line("zebADScan");
        line.dec(handle);
        if (scan != nullptr) line.dec(scan->lowChannel).dec(scan->highChannel);
        return line.status(status);
      });
  // A failed scan leaves zeros, never a previous scan's samples or part of
  // this one. Zeroing only then keeps the cost off every good scan.
  if (status != ZEB_OK && valid) {
    std::fill_n(samples, scan->highChannel - scan->lowChannel + 1, int16_t{0});
  }
  return status;
}

ZEBUD_API int zebDIOSetConfig(BoardHandle handle, uint8_t *config) {
  return dispatch(
      &Backend::dioSetConfig, config != nullptr,
      [&](auto dioSetConfig) { return dioSetConfig(handle, config); },
      [&](int status) {
        TraceLine line("zebDIOSetConfig");
        line.dec(handle);
        if (config != nullptr) line.hex(*config);
        return line.status(status);
      });
}

ZEBUD_API int zebDIOInputByte(BoardHandle handle, uint8_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return dispatch(
      &Backend::dioInputByte, value != nullptr,
      [&](auto dioInputByte) { return dioInputByte(handle, port, value); },
      [&](int status) {
        return TraceLine("zebDIOInputByte")
            .dec(handle)
            .dec(port)
            .hex(zebud::shown(value))
            .status(status);
      });
}

ZEBUD_API int zebDIOOutputByte(BoardHandle handle, uint8_t port, uint8_t value) {
  return dispatch(
      &Backend::dioOutputByte, true,
      [&](auto dioOutputByte) { return dioOutputByte(handle, port, value); },
      [&](int status) {
        return TraceLine("zebDIOOutputByte").dec(handle).dec(port).hex(value).status(status);
      });
}

ZEBUD_API int zebDAConvertScan(BoardHandle handle, const DAScanRecord *scan) {
  bool anyEnabled =
      scan != nullptr && std::ranges::any_of(scan->enable, [](int32_t flag) { return flag != 0; });
  return dispatch(
      &Backend::daConvertScan, scan != nullptr && !(anyEnabled && scan->codes == nullptr),
      [&](auto daConvertScan) { return daConvertScan(handle, *scan); },
      [&](int status) {
        TraceLine line("zebDAConvertScan");
        line.dec(handle);
        if (scan != nullptr && scan->codes != nullptr) {
          for (int ch = 0; ch < 16; ++ch) {
            if (scan->enable[ch] != 0) line.dec(scan->codes[ch]);
          }
        }
        return line.status(status);
      });
}

ZEBUD_API int zebFreeBoard(BoardHandle handle) {
  return dispatch(
      &Backend::freeBoard, true, [&](auto freeBoard) { return freeBoard(handle); },
      [&](int status) { return TraceLine("zebFreeBoard").dec(handle).status(status); });
}

ZEBUD_API int zebFree(void) {
  return zebud::traced(
      [](zebud::Library &lib) {
        if (lib.backend == nullptr) return ZEB_ERR_NOT_OPEN;
        int status = lib.backend->close();
        lib.backend = nullptr;
        return status;
      },
      [](int status) { return TraceLine("zebFree").status(status); });
}

}  // extern "C"
