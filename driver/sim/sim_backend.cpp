// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated PC: the boards of one boards file, the I/O bus they sit on,
// and the clock. Every change a real board would keep is saved to the file
// before the call returns (sim/store.h).
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "report.h"
#include "settings.h"
#include "sim/analog_board.h"
#include "sim/clock.h"
#include "sim/daq_board.h"
#include "sim/default_boards.h"
#include "sim/serial_board.h"
#include "sim/store.h"

namespace zebud::sim {
namespace {

struct SimPc {
  Store store;
  SimClock clock;
  std::vector<SerialBoard> serial;
  // The front keeps pointers to these boards with their handles: the vectors
  // never change size while the library is open.
  std::vector<AnalogBoard> analog;
  std::vector<DaqBoard> daq;

  // Writes the change a call made to a board into the boards file, if it made one.
  int saveChange(const BoardRef &ref, const std::optional<Edit> &edit) {
    return edit ? store.save(ref, *edit) : ZEB_OK;
  }
};

// The simulated PC is the backend's state for as long as the library is open.
std::optional<SimPc> &state() {
  static std::optional<SimPc> pc;
  return pc;
}

// Where a board sits in the boards file, as messages name it: "boards[2]".
std::string boardLocation(size_t index) {
  return "boards[" + std::to_string(index) + "]";
}

// Builds the PC from a boards file document; throws FileError.
SimPc build(Store store, const Json &doc, int &initStatus) {
  if (!doc.is_object()) throw FileError("expected a JSON object holding \"boards\"");
  bool isVirtual = false;
  if (const Json *clock = member(doc, "clock")) {
    if (*clock != "real" && *clock != "virtual") {
      throw FileError("clock: expected \"real\" or \"virtual\"");
    }
    isVirtual = *clock == "virtual";
  }
  initStatus = 0;
  if (const Json *status = member(doc, "init_status")) {
    initStatus = static_cast<int>(readInteger(*status, "init_status", INT32_MIN, INT32_MAX));
  }
  SimPc pc{std::move(store), SimClock(isVirtual), {}, {}, {}};
  const Json *boards = member(doc, "boards");
  if (boards == nullptr) return pc;
  if (!boards->is_array()) throw FileError("boards: expected an array of boards");
  for (size_t i = 0; i < boards->size(); ++i) {
    const Json &board = (*boards)[i];
    std::string where = boardLocation(i);
    if (!board.is_object()) throw FileError(where + ": expected an object");
    const Json *kind = member(board, "kind");
    if (kind != nullptr && *kind == "serial") {
      SerialBoard serial = parseSerialBoard(board, where, i);
      for (const SerialBoard &other : pc.serial) {
        // Two boards answering one port would fight over the bus.
        if (serial.base < other.base + SerialBoard::kPorts &&
            other.base < serial.base + SerialBoard::kPorts) {
          throw FileError(fieldName(where, "base") + ": ports overlap those of " +
                          boardLocation(other.ref.index));
        }
      }
      pc.serial.push_back(std::move(serial));
    } else if (kind != nullptr && *kind == "analog") {
      pc.analog.push_back(parseAnalogBoard(board, where, i));
    } else if (kind != nullptr && *kind == "daq") {
      pc.daq.push_back(parseDaqBoard(board, where, i));
    } else {
      throw FileError(fieldName(where, "kind") + ": expected \"serial\", \"analog\" or \"daq\"");
    }
  }
  return pc;
}

// Whether the process could reach real boards: root, or the capability
// for port I/O in its effective set.
bool mayReachHardware() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

int open() {
  state().reset();
  std::string why;
  std::optional<FileChoice> choice = chooseFile(why);
  if (!choice) {
    report(why);
    return ZEB_ERR_BACKEND;
  }
  Store store(choice->path);
  try {
    if (!choice->fromEnvironment) {
      store.createIfMissing(defaultBoards(), choice->home);
    } else if (::access(choice->path.c_str(), F_OK) < 0 && errno == ENOENT) {
      // Never a fresh board set for a mistyped name.
      throw FileError("no such file (named by " + settings().boards.origin + ")");
    }
    Json doc = store.load();
    int initStatus = 0;
    SimPc pc = build(std::move(store), doc, initStatus);
    if (int status = initStatus & 0xFF; status != 0) return status;
    state().emplace(std::move(pc));
    if (!choice->fromEnvironment && !settings().backend.given() && mayReachHardware()) {
      // Root on a PC with real boards, who chose nothing: a program saying
      // "Done" must not leave them believing a real board was programmed.
      report("the boards are simulated, in " + choice->path +
             "; for the real boards set ZEBUD_BACKEND, or backend in " + settings().file +
             ", to ioport or comedi");
    }
    return ZEB_OK;
  } catch (const FileError &e) {
    report(choice->path + ": " + e.what());
    return ZEB_ERR_BACKEND;
  }
}

int close() {
  state().reset();
  return ZEB_OK;
}

int sleep(unsigned milliseconds) {
  state()->clock.sleep(milliseconds);
  return ZEB_OK;
}

SerialBoard *boardAt(SimPc &pc, uint16_t port) {
  for (SerialBoard &board : pc.serial) {
    if (board.decodes(port)) return &board;
  }
  return nullptr;
}

int inp(uint16_t port, uint8_t *value) {
  SerialBoard *board = boardAt(*state(), port);
  // Nothing drives an undecoded port: the ISA bus floats high.
  *value = board ? board->read(port - board->base, state()->clock) : 0xFF;
  return ZEB_OK;
}

int outp(uint16_t port, uint8_t value) {
  SimPc &pc = *state();
  SerialBoard *board = boardAt(pc, port);
  if (board == nullptr) return ZEB_OK;  // nobody listens
  // A change the boards file cannot keep is not made: a board that seemed to
  // take it would be lost at the next run without the program knowing.
  const SerialBoard before = *board;
  const unsigned offset = port - board->base;
  int status = pc.saveChange(board->ref, board->write(offset, value, pc.clock));
  if (status != ZEB_OK) board->rollBackWrite(before, offset);
  return status;
}

template <class Board>
Board *boardAt(std::vector<Board> &boards, uint8_t type, uint16_t base) {
  for (Board &board : boards) {
    if (board.type == type && board.base == base) return &board;
  }
  return nullptr;
}

template <class Board>
int openBoard(Board &board, BoardKind kind, OpenedBoard &opened) {
  if (int status = board.initStatus & 0xFF; status != 0) return status;
  opened = {kind, &board};
  return ZEB_OK;
}

int initBoard(uint8_t type, const BoardConfigBlock &block, OpenedBoard &opened) {
  SimPc &pc = *state();
  if (type == ZEB_BOARD_PORTS) {
    opened = {BoardKind::kPorts, nullptr};
    return ZEB_OK;
  }
  if (AnalogBoard *board = boardAt(pc.analog, type, block.base))
    return openBoard(*board, BoardKind::kAnalog, opened);
  if (DaqBoard *board = boardAt(pc.daq, type, block.base))
    return openBoard(*board, BoardKind::kDaq, opened);
  return ZEB_ERR_NO_BOARD;
}

// The boards stay in the PC; only the front's handle goes.
int freeBoard(BoardObject) {
  return ZEB_OK;
}

AnalogBoard &analogBoard(BoardObject board) {
  return *static_cast<AnalogBoard *>(board);
}

DaqBoard &daqBoard(BoardObject board) {
  return *static_cast<DaqBoard *>(board);
}

int getEeprom(BoardObject object, uint16_t address, uint8_t *value) {
  return analogBoard(object).get(address, value);
}

int setEeprom(BoardObject object, uint16_t address, uint8_t value) {
  AnalogBoard &board = analogBoard(object);
  uint8_t before = 0xFF;
  board.get(address, &before);
  std::optional<Edit> edit;
  int status = board.set(address, value, edit);
  if (status != ZEB_OK) return status;
  status = state()->saveChange(board.ref, edit);
  if (status != ZEB_OK) board.eeprom[address] = before;  // not kept, not made
  return status;
}

int adSetSettings(BoardObject, const ADSettings &) {
  return ZEB_OK;
}

int adScan(BoardObject object, const ADScanRecord &scan, int16_t *samples) {
  return daqBoard(object).scan(scan, samples, state()->clock);
}

int dioSetConfig(BoardObject, uint8_t *) {
  return ZEB_OK;  // the board's ports are fixed: port 0 drives, port 1 reads
}

int dioInputByte(BoardObject object, uint8_t port, uint8_t *value) {
  return daqBoard(object).input(port, value);
}

int dioOutputByte(BoardObject object, uint8_t port, uint8_t value) {
  DaqBoard &board = daqBoard(object);
  std::optional<Edit> edit;
  int status = board.output(port, value, edit);
  if (status != ZEB_OK) return status;
  return state()->saveChange(board.ref, edit);
}

int daConvertScan(BoardObject object, const DAScanRecord &scan) {
  DaqBoard &board = daqBoard(object);
  std::optional<Edit> edit;
  int status = board.convert(scan, edit);
  if (status != ZEB_OK) return status;
  return state()->saveChange(board.ref, edit);
}

// The Halden board's own channels and ports; its volts are the program's
// to know (Haldenview's hald.cfg), so no range is given. It streams at its
// converter's rate: ad_rate samples a second, whatever the scan's channels.
int boardInfo(BoardObject object, ZebBoardInfo &info) {
  const DaqBoard &board = daqBoard(object);
  info.adChannels = DaqBoard::kAdChannels;
  info.daChannels = DaqBoard::kDaChannels;
  info.dioPorts = ZEB_DIO_PORT0 | ZEB_DIO_PORT1;
  info.flags = ZEB_INFO_STREAMS;
  info.streamScansPerSecond = board.adRate;
  info.streamSamplesPerSecond = board.adRate;
  return ZEB_OK;
}

int adStreamStart(BoardObject object, ZebStream &stream) {
  DaqBoard &board = daqBoard(object);
  return board.stream.start(stream, board.adRate, board.adFailEvery, state()->clock.now());
}

int adStreamRead(BoardObject object, int16_t *samples, uint32_t maxScans, uint32_t &scansRead,
                 uint32_t timeoutMs) {
  DaqBoard &board = daqBoard(object);
  return board.stream.read(board, state()->clock, samples, maxScans, scansRead, timeoutMs);
}

int adStreamLost(BoardObject object, uint64_t &scans) {
  scans = daqBoard(object).stream.lost();
  return ZEB_OK;
}

int adStreamStop(BoardObject object) {
  daqBoard(object).stream.stop();
  return ZEB_OK;
}

}  // namespace
}  // namespace zebud::sim

namespace zebud {

const Backend simBackend = {
    .name = "sim",
    .open = sim::open,
    .close = sim::close,
    .sleep = sim::sleep,
    .inp = sim::inp,
    .outp = sim::outp,
    .initBoard = sim::initBoard,
    .freeBoard = sim::freeBoard,
    .getEeprom = sim::getEeprom,
    .setEeprom = sim::setEeprom,
    .adSetSettings = sim::adSetSettings,
    .adScan = sim::adScan,
    .dioSetConfig = sim::dioSetConfig,
    .dioInputByte = sim::dioInputByte,
    .dioOutputByte = sim::dioOutputByte,
    .daConvertScan = sim::daConvertScan,
    .boardInfo = sim::boardInfo,
    .adStreamStart = sim::adStreamStart,
    .adStreamRead = sim::adStreamRead,
    .adStreamLost = sim::adStreamLost,
    .adStreamStop = sim::adStreamStop,
};

}  // namespace zebud
