// SPDX-License-Identifier: LGPL-2.1-or-later
// The C entry points: argument checks, the open/closed state, the open
// boards' handles, tracing and the choice of backend. Everything
// board-specific sits behind zebud::Backend.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

#include "backend.h"
#include "report.h"
#include "settings.h"
#include "trace.h"

namespace zebud {
namespace {

// ZEBUD_BACKEND picks one by name; the first is the default.
constexpr std::array<const Backend *, 3> kBackends{&simBackend, &ioportBackend, &comediBackend};

// Where a reason for a failure was given: the entry point, with the board's
// type and base for zebInitBoard, the port for port and digital I/O (whose
// ports may fail apart).
enum class Call : uint8_t {
  kInp,
  kOutp,
  kInitBoard,
  kGetEeprom,
  kSetEeprom,
  kAdSetSettings,
  kAdScan,
  kDioSetConfig,
  kDioInputByte,
  kDioOutputByte,
  kDaConvertScan,
  kBoardInfo,
  kAdStreamStart,
  kAdStreamRead,
  kAdStreamLost,
  kAdStreamStop,
};

struct CallSite {
  Call call;
  uint32_t detail = 0;
  ToldReasons::Site site() const { return (uint64_t{static_cast<uint8_t>(call)} << 32) | detail; }
};

// An open board as the front keeps it: what the backend opened, and what it
// has told about it.
struct OpenSlot {
  OpenedBoard board;
  ToldReasons told;
};

// The open boards of every backend. Handle h is slot h - 1; a freed handle is
// given to the next board opened, the lowest first, so handles stay small
// numbers that count from 1 however often boards are opened and freed.
class Handles {
 public:
  // The new board's handle, or nothing when every handle is taken.
  std::optional<BoardHandle> add(const OpenedBoard &board) {
    auto free = std::ranges::find_if(slots_, [](const auto &slot) { return !slot; });
    if (free != slots_.end()) {
      *free = OpenSlot{board, {}};
      return static_cast<BoardHandle>(free - slots_.begin() + 1);
    }
    if (slots_.size() >= std::numeric_limits<BoardHandle>::max()) return std::nullopt;
    slots_.emplace_back(OpenSlot{board, {}});
    return static_cast<BoardHandle>(slots_.size());
  }

  // The board behind an open handle; nullptr for 0, a freed or a never-given handle.
  OpenSlot *find(BoardHandle handle) {
    if (handle == 0 || handle > slots_.size() || !slots_[handle - 1]) return nullptr;
    return &*slots_[handle - 1];
  }

  void remove(BoardHandle handle) { slots_.at(handle - 1).reset(); }

  // Every board still open, each once; the handles are all free afterwards.
  std::vector<OpenedBoard> takeAll() {
    std::vector<OpenedBoard> open;
    for (const auto &slot : slots_) {
      if (slot) open.push_back(slot->board);
    }
    slots_.clear();
    return open;
  }

 private:
  std::vector<std::optional<OpenSlot>> slots_;
};

// The library's one state record. The mutex keeps two threads' calls from
// interleaving: Haldenview writes its outputs from a thread of its own.
struct Library {
  std::mutex mutex;
  const Backend *backend = nullptr;  // set while zebInit has succeeded
  Settings settings;                 // read at zebInit for that opening
  Handles handles;                   // the boards that backend opened
  ToldReasons toldWithoutHandle;     // zebInitBoard's, zebInp's and zebOutp's reasons
  std::vector<std::string> reasons;  // given by the backend for the call under way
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
bool singleThreaded() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// The front's one rule for a call's failures (ToldReasons): the reasons the
// backend gave with a failing status are told unless already told; a
// success makes those only this call was failing with news again.
void tellOnce(Library &lib, ToldReasons &told, CallSite site, int status) {
  if (lib.reasons.empty() && told.empty()) return;  // every good call of a healthy board
  if (status == ZEB_OK) {
    told.succeeded(site.site());
  } else {
    for (const std::string &reason : lib.reasons) {
      if (told.firstTime(reason, site.site())) report(reason);
    }
  }
  lib.reasons.clear();  // a reason only ever comes with a failure
}

// Runs body on the library's state record under the library lock (not taken
// while the process has one thread). No exception leaves the C interface:
// whatever escapes becomes ZEB_ERR_BACKEND.
template <class Body>
int withLibrary(Body &&body) noexcept {
  try {
    Library &lib = library();
    std::unique_lock lock(lib.mutex, std::defer_lock);
    if (!singleThreaded()) lock.lock();
    return body(lib);
  } catch (...) {
    library().reasons.clear();
    return ZEB_ERR_BACKEND;
  }
}

// Every entry point's one path: body (which gives the status) under
// withLibrary(), the reasons no board keeps (zebFreeBoard's, zebFree's) told
// as they come, then the trace line describing the call as it ended.
template <class Body, class Line>
int entryPoint(Body &&body, Line &&line) noexcept {
  return withLibrary([&](Library &lib) {
    int status = body(lib);
    for (const std::string &reason : lib.reasons) report(reason);
    lib.reasons.clear();
    if (lib.trace.on()) lib.trace.write(line(status).text());
    return status;
  });
}

// A board or port call: refused for bad arguments or while the library is not
// open, ZEB_ERR_UNSUPPORTED when the backend leaves the operation empty,
// otherwise the answer of invoke(operation, lib).
template <class Operation, class Invoke, class Line>
int dispatch(Operation Backend::*op, bool argumentsValid, Invoke &&invoke, Line &&line) noexcept {
  return entryPoint(
      [&](Library &lib) {
        if (!argumentsValid) return ZEB_ERR_ARGUMENT;
        if (lib.backend == nullptr) return ZEB_ERR_NOT_OPEN;
        Operation operation = lib.backend->*op;
        if (operation == nullptr) return ZEB_ERR_UNSUPPORTED;
        return invoke(operation, lib);
      },
      line);
}

// The kind of board a call needs.
BoardKind kindFor(Call call) {
  return call == Call::kGetEeprom || call == Call::kSetEeprom ? BoardKind::kAnalog
                                                              : BoardKind::kDaq;
}

// A call on a board: dispatch()'s checks, then the handle, as comedilib checks
// device before subdevice before channel: ZEB_ERR_HANDLE unless it is open,
// ZEB_ERR_UNSUPPORTED unless its board is of the kind the call needs;
// otherwise the answer of invoke(operation, board), its reasons told once.
// No backend is asked anything about a handle that fails these checks.
template <class Operation, class Invoke, class Line>
int dispatchBoard(Operation Backend::*op, CallSite site, BoardHandle handle, bool argumentsValid,
                  Invoke &&invoke, Line &&line) noexcept {
  return dispatch(
      op, argumentsValid,
      [&](Operation operation, Library &lib) {
        OpenSlot *open = lib.handles.find(handle);
        if (open == nullptr) return ZEB_ERR_HANDLE;
        if (open->board.kind != kindFor(site.call)) return ZEB_ERR_UNSUPPORTED;
        int status = invoke(operation, open->board.board);
        tellOnce(lib, open->told, site, status);
        return status;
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

int open(Library &lib, unsigned version) {
  if (lib.backend != nullptr) {
    // Already open: keep the open boards and handles; only the version counts.
    return version == acceptedVersion() ? ZEB_OK : ZEB_ERR_VERSION;
  }
  // Settings are read again at every opening, never cached for the process.
  lib.trace.reset();
  lib.toldWithoutHandle = {};
  if (version != acceptedVersion()) return ZEB_ERR_VERSION;
  std::optional<Settings> settings = readSettings();
  if (!settings) return ZEB_ERR_BACKEND;
  // The configuration file names only backends there are; ZEBUD_BACKEND may not.
  const Setting &name = settings->backend;
  const Backend *backend = findBackend(name.value);
  if (backend == nullptr) {
    report("unknown backend \"" + name.value + "\" in " + name.origin +
           " (known: " + backendNames() + ")");
    return ZEB_ERR_BACKEND;
  }
  lib.settings = std::move(*settings);
  int status = backend->open();
  if (status == ZEB_OK) {
    lib.backend = backend;
  } else {
    lib.settings = {};
  }
  return status;
}

// What a read shows in the trace: the byte given back, or an empty bus.
unsigned byteOrEmptyBus(const uint8_t *value) {
  return value != nullptr ? *value : 0xFF;
}

bool validRange(const ADScanRecord &scan) {
  return scan.lowChannel <= scan.highChannel && scan.highChannel <= 15;
}

// The size of a size-versioned record as its first release had it: a caller
// built then passes this, and gets those fields only.
constexpr size_t kFirstInfoSize = offsetof(ZebBoardInfo, daMax) + sizeof(double);
constexpr size_t kFirstStreamSize = sizeof(ZebStream);

bool validStream(const ZebStream *stream) {
  return stream != nullptr && stream->size >= kFirstStreamSize &&
         stream->lowChannel <= stream->highChannel && stream->highChannel <= 15 &&
         std::isfinite(stream->scansPerSecond) && stream->scansPerSecond > 0;
}

// Copies the fields after size of a record this library fills into the
// caller's, as far as the caller's size reaches.
template <class Record>
void copyAfterSize(Record *to, const Record &from, size_t callerSize) {
  size_t end = std::min(callerSize, sizeof(Record));
  std::memcpy(reinterpret_cast<char *>(to) + sizeof from.size,
              reinterpret_cast<const char *>(&from) + sizeof from.size, end - sizeof from.size);
}

// Stops a board's stream before the board goes (zebFreeBoard, zebFree); the
// failure, if any, is the status.
int stopStream(const Library &lib, const OpenedBoard &open) {
  if (open.kind != BoardKind::kDaq || lib.backend->adStreamStop == nullptr) return ZEB_OK;
  return lib.backend->adStreamStop(open.board);
}

}  // namespace

std::span<const Backend *const> backends() {
  return kBackends;
}

std::string backendNames() {
  std::string names;
  for (const Backend *backend : kBackends) {
    if (!names.empty()) names += ", ";
    names += backend->name;
  }
  return names;
}

const Settings &settings() {
  return library().settings;
}

int failure(int status, std::string reason) {
  library().reasons.push_back(std::move(reason));
  return status;
}

}  // namespace zebud

using zebud::Backend;
using zebud::BoardObject;
using zebud::Call;
using zebud::dispatch;
using zebud::dispatchBoard;
using zebud::TraceLine;

extern "C" {

ZEBUD_API int zebInit(unsigned version) {
  return zebud::entryPoint(
      [&](zebud::Library &lib) { return zebud::open(lib, version); },
      [&](int status) { return TraceLine("zebInit").hex(version).status(status); });
}

ZEBUD_API int zebInitBoard(uint8_t type, const BoardConfigBlock *block, BoardHandle *handle) {
  if (handle != nullptr) *handle = 0;
  return dispatch(
      &Backend::initBoard, block != nullptr && handle != nullptr,
      [&](auto initBoard, zebud::Library &lib) {
        zebud::OpenedBoard opened{};
        int status = initBoard(type, *block, opened);
        zebud::tellOnce(lib, lib.toldWithoutHandle,
                        {Call::kInitBoard, type * 0x10000u + block->base}, status);
        if (status != ZEB_OK) return status;
        std::optional<BoardHandle> added = lib.handles.add(opened);
        if (!added) {
          // Every handle is taken: the board cannot be named, so it stays closed.
          lib.backend->freeBoard(opened.board);
          return ZEB_ERR_NO_BOARD;
        }
        *handle = *added;
        return ZEB_OK;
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
      &Backend::sleep, true, [&](auto sleep, auto &) { return sleep(milliseconds); },
      [&](int) { return TraceLine("zebSleep").dec(milliseconds); });
}

ZEBUD_API int zebInp(uint16_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;  // what an empty bus gives
  return dispatch(
      &Backend::inp, value != nullptr,
      [&](auto inp, zebud::Library &lib) {
        int status = inp(port, value);
        zebud::tellOnce(lib, lib.toldWithoutHandle, {Call::kInp, port}, status);
        return status;
      },
      [&](int) { return TraceLine("zebInp").hex(port).hex(zebud::byteOrEmptyBus(value)); });
}

ZEBUD_API int zebOutp(uint16_t port, uint8_t value) {
  return dispatch(
      &Backend::outp, true,
      [&](auto outp, zebud::Library &lib) {
        int status = outp(port, value);
        zebud::tellOnce(lib, lib.toldWithoutHandle, {Call::kOutp, port}, status);
        return status;
      },
      [&](int) { return TraceLine("zebOutp").hex(port).hex(value); });
}

ZEBUD_API int zebGetEEPROM(BoardHandle handle, uint16_t address, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return dispatchBoard(
      &Backend::getEeprom, {Call::kGetEeprom}, handle, value != nullptr,
      [&](auto getEeprom, BoardObject board) { return getEeprom(board, address, value); },
      [&](int status) {
        return TraceLine("zebGetEEPROM")
            .dec(handle)
            .hex(address)
            .hex(zebud::byteOrEmptyBus(value))
            .status(status);
      });
}

ZEBUD_API int zebSetEEPROM(BoardHandle handle, uint16_t address, uint8_t value) {
  return dispatchBoard(
      &Backend::setEeprom, {Call::kSetEeprom}, handle, true,
      [&](auto setEeprom, BoardObject board) { return setEeprom(board, address, value); },
      [&](int status) {
        return TraceLine("zebSetEEPROM").dec(handle).hex(address).hex(value).status(status);
      });
}

ZEBUD_API int zebADSetSettings(BoardHandle handle, const ADSettings *settings) {
  return dispatchBoard(
      &Backend::adSetSettings, {Call::kAdSetSettings}, handle, settings != nullptr,
      [&](auto adSetSettings, BoardObject board) { return adSetSettings(board, *settings); },
      [&](int status) { return TraceLine("zebADSetSettings").dec(handle).status(status); });
}

ZEBUD_API int zebADScan(BoardHandle handle, const ADScanRecord *scan, int16_t *samples) {
  bool valid = scan != nullptr && samples != nullptr && zebud::validRange(*scan);
  int status = dispatchBoard(
      &Backend::adScan, {Call::kAdScan}, handle, valid,
      [&](auto adScan, BoardObject board) { return adScan(board, *scan, samples); },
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
  return dispatchBoard(
      &Backend::dioSetConfig, {Call::kDioSetConfig}, handle, config != nullptr,
      [&](auto dioSetConfig, BoardObject board) { return dioSetConfig(board, config); },
      [&](int status) {
        TraceLine line("zebDIOSetConfig");
        line.dec(handle);
        if (config != nullptr) line.hex(*config);
        return line.status(status);
      });
}

ZEBUD_API int zebDIOInputByte(BoardHandle handle, uint8_t port, uint8_t *value) {
  if (value != nullptr) *value = 0xFF;
  return dispatchBoard(
      &Backend::dioInputByte, {Call::kDioInputByte, port}, handle, value != nullptr,
      [&](auto dioInputByte, BoardObject board) { return dioInputByte(board, port, value); },
      [&](int status) {
        return TraceLine("zebDIOInputByte")
            .dec(handle)
            .dec(port)
            .hex(zebud::byteOrEmptyBus(value))
            .status(status);
      });
}

ZEBUD_API int zebDIOOutputByte(BoardHandle handle, uint8_t port, uint8_t value) {
  return dispatchBoard(
      &Backend::dioOutputByte, {Call::kDioOutputByte, port}, handle, true,
      [&](auto dioOutputByte, BoardObject board) { return dioOutputByte(board, port, value); },
      [&](int status) {
        return TraceLine("zebDIOOutputByte").dec(handle).dec(port).hex(value).status(status);
      });
}

ZEBUD_API int zebDAConvertScan(BoardHandle handle, const DAScanRecord *scan) {
  bool anyEnabled =
      scan != nullptr && std::ranges::any_of(scan->enable, [](int32_t flag) { return flag != 0; });
  return dispatchBoard(
      &Backend::daConvertScan, {Call::kDaConvertScan}, handle,
      scan != nullptr && !(anyEnabled && scan->codes == nullptr),
      [&](auto daConvertScan, BoardObject board) { return daConvertScan(board, *scan); },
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

// The backend fills a record of this library's length; the caller's, which
// a later build may have made longer, gets as much of it as this library knows.
ZEBUD_API int zebGetBoardInfo(BoardHandle handle, ZebBoardInfo *info) {
  const bool valid = info != nullptr && info->size >= zebud::kFirstInfoSize;
  ZebBoardInfo known{};
  int status = dispatchBoard(
      &Backend::boardInfo, {Call::kBoardInfo}, handle, valid,
      [&](auto boardInfo, BoardObject board) { return boardInfo(board, known); },
      [&](int status) {
        return TraceLine("zebGetBoardInfo")
            .dec(handle)
            .dec(known.adChannels)
            .dec(known.daChannels)
            .hex(known.dioPorts)
            .status(status);
      });
  if (valid) {
    if (status != ZEB_OK) known = ZebBoardInfo{};
    // Fields after size only: size is the caller's until the call has worked.
    const size_t filled = std::min<size_t>(info->size, sizeof(ZebBoardInfo));
    zebud::copyAfterSize(info, known, filled);
    if (status == ZEB_OK) info->size = static_cast<uint32_t>(filled);
  }
  return status;
}

// The record as this library knows it goes to the backend; the caller's gets
// it back after a start that worked, and is left alone otherwise.
ZEBUD_API int zebADStreamStart(BoardHandle handle, ZebStream *stream) {
  const bool valid = zebud::validStream(stream);
  ZebStream asked{};
  if (valid) std::memcpy(&asked, stream, sizeof asked);
  int status = dispatchBoard(
      &Backend::adStreamStart, {Call::kAdStreamStart}, handle, valid,
      [&](auto start, BoardObject board) { return start(board, asked); },
      [&](int status) {
        TraceLine line("zebADStreamStart");
        line.dec(handle);
        if (stream != nullptr) {
          line.word(std::to_string(stream->lowChannel) + "-" + std::to_string(stream->highChannel));
          line.real(status == ZEB_OK ? asked.scansPerSecond : stream->scansPerSecond);
        }
        return line.status(status);
      });
  if (valid && status == ZEB_OK) {
    zebud::copyAfterSize(stream, asked, sizeof(ZebStream));
    stream->size = sizeof(ZebStream);
  }
  return status;
}

ZEBUD_API int zebADStreamRead(BoardHandle handle, int16_t *samples, uint32_t maxScans,
                              uint32_t *scansRead, uint32_t timeoutMs) {
  if (scansRead != nullptr) *scansRead = 0;
  uint32_t read = 0;
  return dispatchBoard(
      &Backend::adStreamRead, {Call::kAdStreamRead}, handle,
      scansRead != nullptr && (samples != nullptr || maxScans == 0),
      [&](auto streamRead, BoardObject board) {
        int status = streamRead(board, samples, maxScans, read, timeoutMs);
        *scansRead = read;
        return status;
      },
      [&](int status) {
        TraceLine line("zebADStreamRead");
        line.dec(handle).dec(maxScans).dec(timeoutMs).status(status);
        if (status == ZEB_OK) line.word("scans").dec(read);
        return line;
      });
}

ZEBUD_API int zebADStreamLost(BoardHandle handle, uint64_t *scans) {
  if (scans != nullptr) *scans = 0;
  return dispatchBoard(
      &Backend::adStreamLost, {Call::kAdStreamLost}, handle, scans != nullptr,
      [&](auto streamLost, BoardObject board) { return streamLost(board, *scans); },
      [&](int status) {
        TraceLine line("zebADStreamLost");
        line.dec(handle);
        if (scans != nullptr) {
          line.word(*scans == UINT64_MAX ? std::string("unknown") : std::to_string(*scans));
        }
        return line.status(status);
      });
}

ZEBUD_API int zebADStreamStop(BoardHandle handle) {
  return dispatchBoard(
      &Backend::adStreamStop, {Call::kAdStreamStop}, handle, true,
      [&](auto streamStop, BoardObject board) { return streamStop(board); },
      [&](int status) { return TraceLine("zebADStreamStop").dec(handle).status(status); });
}

// Any kind of board, port access included; a stream still running is stopped first.
ZEBUD_API int zebFreeBoard(BoardHandle handle) {
  return dispatch(
      &Backend::freeBoard, true,
      [&](auto freeBoard, zebud::Library &lib) {
        const zebud::OpenSlot *open = lib.handles.find(handle);
        if (open == nullptr) return ZEB_ERR_HANDLE;
        const zebud::OpenedBoard board = open->board;
        lib.handles.remove(handle);
        int stopped = zebud::stopStream(lib, board);
        int freed = freeBoard(board.board);
        return stopped != ZEB_OK ? stopped : freed;
      },
      [&](int status) { return TraceLine("zebFreeBoard").dec(handle).status(status); });
}

// The boards still open are freed first, as zebFreeBoard would (their
// streams stopped); the first
// failure is the status.
ZEBUD_API int zebFree(void) {
  return zebud::entryPoint(
      [](zebud::Library &lib) {
        if (lib.backend == nullptr) return ZEB_ERR_NOT_OPEN;
        int status = ZEB_OK;
        for (const zebud::OpenedBoard &open : lib.handles.takeAll()) {
          int stopped = zebud::stopStream(lib, open);
          int freed = lib.backend->freeBoard(open.board);
          if (status == ZEB_OK) status = stopped != ZEB_OK ? stopped : freed;
        }
        int closed = lib.backend->close();
        if (status == ZEB_OK) status = closed;
        lib.backend = nullptr;
        lib.settings = {};
        return status;
      },
      [](int status) { return TraceLine("zebFree").status(status); });
}

// Not traced: neither reaches a board.
ZEBUD_API int zebSetMessageHandler(ZebMessageHandler handler, void *context) {
  return zebud::withLibrary([&](zebud::Library &) {
    zebud::setMessageHandler(handler, context);
    return ZEB_OK;
  });
}

// Takes no lock: a handler calls it while the library holds its own.
ZEBUD_API int zebPrintMessage(const char *message) {
  if (message == nullptr) return ZEB_ERR_ARGUMENT;
  zebud::printLine(message);
  return ZEB_OK;
}

}  // extern "C"
