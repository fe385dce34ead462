// SPDX-License-Identifier: LGPL-2.1-or-later
// The C entry points: argument checks, the open/closed state, tracing and the
// choice of backend. Everything board-specific sits behind zebud::Backend.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

#include "backend.h"
#include "trace.h"

namespace {

using zebud::Backend;

// ZEBUD_BACKEND picks one by name; the first is the default.
constexpr std::array<const Backend *, 2> kBackends{&zebud::simBackend, &zebud::ioportBackend};

// The library's one state record. The mutex only keeps a multi-threaded caller
// from interleaving two calls; the programs themselves are single-threaded.
struct Library {
  std::mutex mutex;
  const Backend *backend = nullptr;  // set while zebInit has succeeded
  zebud::Trace trace;
};

Library &library() {
  static Library lib;
  return lib;
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string dec(long value) {
  return std::to_string(value);
}

std::string result(int status) {
  return " = " + dec(status);
}

// No exception may leave the C interface: whatever escapes becomes a status.
template <class Body>
int guarded(Body &&body) noexcept {
  try {
    return body(library());
  } catch (...) {
    return ZEB_ERR_BACKEND;
  }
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
  std::string msg = "zebud: unknown backend \"" + std::string(name) +
                    "\" in ZEBUD_BACKEND (known: " + known + ")\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
}

// A board or port call: refused for bad arguments or while the library is not
// open, otherwise the backend's answer.
template <class OnBackend>
int call(const Library &lib, bool argumentsValid, OnBackend &&onBackend) {
  if (!argumentsValid) return ZEB_ERR_ARGUMENT;
  if (lib.backend == nullptr) return ZEB_ERR_NOT_OPEN;
  return onBackend(*lib.backend);
}

bool validRange(const ADScanRecord &scan) {
  return scan.lowChannel <= scan.highChannel && scan.highChannel <= 15;
}

}  // namespace

extern "C" {

ZEBUD_API int zebInit(unsigned version) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = ZEB_OK;
    if (lib.backend != nullptr) {
      // Already open: keep the open boards and handles; only the version counts.
      status = version == zebud::acceptedVersion() ? ZEB_OK : ZEB_ERR_VERSION;
    } else {
      // Settings are read again at every opening, never cached for the process.
      lib.trace.reset();
      if (version != zebud::acceptedVersion()) {
        status = ZEB_ERR_VERSION;
      } else {
        const char *env = std::getenv("ZEBUD_BACKEND");
        std::string_view name = env != nullptr ? env : "";
        const Backend *backend = findBackend(name);
        if (backend == nullptr) {
          reportUnknownBackend(name);
          status = ZEB_ERR_BACKEND;
        } else {
          status = backend->open();
          if (status == ZEB_OK) lib.backend = backend;
        }
      }
    }
    lib.trace.write("zebInit " + hex(version) + result(status));
    return status;
  });
}

ZEBUD_API int zebInitBoard(uint8_t type, const BoardConfigBlock *block, BoardHandle *handle) {
  if (handle != nullptr) *handle = 0;
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    BoardHandle opened = 0;
    int status = call(lib, block != nullptr && handle != nullptr, [&](const Backend &b) {
      int opening = b.initBoard(type, *block, &opened);
      if (opening != ZEB_OK) opened = 0;
      *handle = opened;
      return opening;
    });
    std::string line =
        "zebInitBoard " + dec(type) + " " + hex(block ? block->base : 0) + result(status);
    if (status == ZEB_OK) line += " handle " + dec(opened);
    lib.trace.write(line);
    return status;
  });
}

ZEBUD_API int zebSleep(unsigned milliseconds) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = call(lib, true, [&](const Backend &b) { return b.sleep(milliseconds); });
    lib.trace.write("zebSleep " + dec(milliseconds));
    return status;
  });
}

ZEBUD_API int zebInp(uint16_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    uint8_t read = 0xFF;  // what an empty bus gives
    int status = call(lib, value != nullptr, [&](const Backend &b) {
      int answer = b.inp(port, &read);
      *value = read;
      return answer;
    });
    lib.trace.write("zebInp " + hex(port) + " " + hex(read));
    return status;
  });
}

ZEBUD_API int zebOutp(uint16_t port, uint8_t value) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = call(lib, true, [&](const Backend &b) { return b.outp(port, value); });
    lib.trace.write("zebOutp " + hex(port) + " " + hex(value));
    return status;
  });
}

ZEBUD_API int zebGetEEPROM(BoardHandle handle, uint16_t address, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    uint8_t read = 0xFF;
    int status = call(lib, value != nullptr, [&](const Backend &b) {
      int answer = b.getEeprom(handle, address, &read);
      *value = read;
      return answer;
    });
    lib.trace.write("zebGetEEPROM " + dec(handle) + " " + hex(address) + " " + hex(read) +
                    result(status));
    return status;
  });
}

ZEBUD_API int zebSetEEPROM(BoardHandle handle, uint16_t address, uint8_t value) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status =
        call(lib, true, [&](const Backend &b) { return b.setEeprom(handle, address, value); });
    lib.trace.write("zebSetEEPROM " + dec(handle) + " " + hex(address) + " " + hex(value) +
                    result(status));
    return status;
  });
}

ZEBUD_API int zebADSetSettings(BoardHandle handle, const ADSettings *settings) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = call(lib, settings != nullptr,
                      [&](const Backend &b) { return b.adSetSettings(handle, *settings); });
    lib.trace.write("zebADSetSettings " + dec(handle) + result(status));
    return status;
  });
}

ZEBUD_API int zebADScan(BoardHandle handle, const ADScanRecord *scan, int16_t *samples) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status;
    if (scan == nullptr || samples == nullptr || !validRange(*scan)) {
      status = ZEB_ERR_ARGUMENT;
    } else {
      for (unsigned ch = scan->lowChannel; ch <= scan->highChannel; ++ch) {
        samples[ch - scan->lowChannel] = 0;
      }
      status = lib.backend ? lib.backend->adScan(handle, *scan, samples) : ZEB_ERR_NOT_OPEN;
    }
    std::string line = "zebADScan " + dec(handle);
    if (scan != nullptr) line += " " + dec(scan->lowChannel) + " " + dec(scan->highChannel);
    lib.trace.write(line + result(status));
    return status;
  });
}

ZEBUD_API int zebDIOSetConfig(BoardHandle handle, uint8_t *config) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = call(lib, config != nullptr,
                      [&](const Backend &b) { return b.dioSetConfig(handle, config); });
    std::string line = "zebDIOSetConfig " + dec(handle);
    if (config != nullptr) line += " " + hex(*config);
    lib.trace.write(line + result(status));
    return status;
  });
}

ZEBUD_API int zebDIOInputByte(BoardHandle handle, uint8_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    uint8_t read = 0xFF;
    int status = call(lib, value != nullptr, [&](const Backend &b) {
      int answer = b.dioInputByte(handle, port, &read);
      *value = read;
      return answer;
    });
    lib.trace.write("zebDIOInputByte " + dec(handle) + " " + dec(port) + " " + hex(read) +
                    result(status));
    return status;
  });
}

ZEBUD_API int zebDIOOutputByte(BoardHandle handle, uint8_t port, uint8_t value) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status =
        call(lib, true, [&](const Backend &b) { return b.dioOutputByte(handle, port, value); });
    lib.trace.write("zebDIOOutputByte " + dec(handle) + " " + dec(port) + " " + hex(value) +
                    result(status));
    return status;
  });
}

ZEBUD_API int zebDAConvertScan(BoardHandle handle, const DAScanRecord *scan) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    bool anyEnabled = false;
    if (scan != nullptr) {
      for (int32_t flag : scan->enable) anyEnabled = anyEnabled || flag != 0;
    }
    int status = call(lib, scan != nullptr && !(anyEnabled && scan->codes == nullptr),
                      [&](const Backend &b) { return b.daConvertScan(handle, *scan); });
    std::string line = "zebDAConvertScan " + dec(handle);
    if (scan != nullptr && scan->codes != nullptr) {
      for (int ch = 0; ch < 16; ++ch) {
        if (scan->enable[ch] != 0) line += " " + dec(scan->codes[ch]);
      }
    }
    lib.trace.write(line + result(status));
    return status;
  });
}

ZEBUD_API int zebFreeBoard(BoardHandle handle) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = call(lib, true, [&](const Backend &b) { return b.freeBoard(handle); });
    lib.trace.write("zebFreeBoard " + dec(handle) + result(status));
    return status;
  });
}

ZEBUD_API int zebFree(void) {
  return guarded([&](Library &lib) {
    std::lock_guard lock(lib.mutex);
    int status = ZEB_ERR_NOT_OPEN;
    if (lib.backend != nullptr) {
      status = lib.backend->close();
      lib.backend = nullptr;
    }
    lib.trace.write("zebFree" + result(status));
    return status;
  });
}

}  // extern "C"
