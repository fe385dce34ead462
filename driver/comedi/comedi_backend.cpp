// SPDX-License-Identifier: LGPL-2.1-or-later
// Data-acquisition and analog boards driven by the kernel's comedi drivers,
// through comedilib. The library is loaded when this backend is chosen, so
// neither the other backends nor a build need it. A board is one comedi
// device with the channels, ranges and digital lines its driver gives it
// (zebGetBoardInfo tells a program what they are); each operation uses the
// device's first subdevice of the kind it needs, the digital ports whichever
// digital subdevices the device has, and gives the front the reason of each
// failure to tell.
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend.h"
#include "comedi/comedi_api.h"
#include "comedi/comedi_conversion.h"
#include "comedi/comedi_devices.h"
#include "report.h"
#include "settings.h"
#include "trace.h"

namespace zebud {
namespace {

namespace c = comedi;

constexpr const char *kLibrary = "libcomedi.so.0";
constexpr unsigned kChannels = 16;  // the most an A/D or D/A scan record names
constexpr unsigned kPortBits = 8;
constexpr unsigned kPorts = 2;  // 0 the output byte, 1 the input byte

struct Subdevice {
  int index = -1;  // -1: the device has none of this kind
  unsigned channels = 0;
  bool present() const { return index >= 0; }
  unsigned id() const { return static_cast<unsigned>(index); }
};

// Where a digital port's lines are: up to eight from base on one subdevice.
// A digital I/O subdevice's lines go either way (zebDIOSetConfig); a
// digital-output or digital-input subdevice's are fixed.
struct Port {
  Subdevice subdevice;
  unsigned base = 0;
  unsigned lines = 0;
  bool configurable = false;
  bool present() const { return subdevice.present(); }
  unsigned mask() const { return (1u << lines) - 1; }
};

// A stream: an asynchronous command on the analog input, read from the
// device file. The file gives bytes as the driver writes them, so a read may
// end inside a scan: those bytes wait in front of the next read's.
struct Stream {
  bool running = false;  // our command runs, or ended and its ending is not yet given
  unsigned low = 0;
  unsigned channels = 1;
  size_t sampleBytes = 2;  // 4 where the subdevice has 32-bit samples (SDF_LSAMPL)
  std::array<unsigned, kChannels> chanlist{};
  std::vector<unsigned char> bytes;  // what read() gave, a partial scan first
  size_t held = 0;                   // bytes of a partial scan kept from the last read
  uint64_t lost = 0;
  size_t scanBytes() const { return sampleBytes * channels; }
};

// What the analog input can stream, found out when first asked.
struct Streaming {
  bool known = false;
  bool commands = false;  // the subdevice runs input commands
  bool lsampl = false;
  double fastestOne = 0;  // scans a second of one channel
  double fastestAll = 0;  // scans a second of every channel (up to 16)
  bool bufferLimitTold = false;
};

// One open device, the board object the front keeps with its handle.
// Instructions point into the board's own sample arrays, so a board never
// moves once opened.
struct Board {
  std::string device;
  c::Device *it = nullptr;
  Subdevice ai, ao, memory;
  std::array<Port, kPorts> ports;
  std::array<c::SampleScale, kChannels> aiScales{};
  bool aiSixteenBit = false;  // every input's maxdata is 65535
  std::array<c::lsampl_t, kChannels> aoMaxdata{};
  std::array<c::lsampl_t, kChannels> aiRaw{};
  std::array<c::lsampl_t, kChannels> aoRaw{};
  std::array<c::Insn, kChannels> aiInsns{};
  std::array<c::Insn, kChannels> aoInsns{};
  std::optional<c::Range> aiVolts, aoVolts;  // where every channel has the same range in volts
  Streaming streaming;
  Stream stream;
};

struct Comedi {
  void *library = nullptr;
  c::Api api;
  c::DeviceMap map;
  const char *missingStream = nullptr;  // the first command function comedilib lacks
};
Comedi state;

// Every line this backend gives starts so.
std::string fromBackend(const std::string &what) {
  return "comedi backend: " + what;
}

// A board's failure, told by the front once while it repeats.
int deviceFailure(const Board &board, int status, const std::string &what) {
  return failure(status, fromBackend(board.device + ": " + what));
}

std::string comedilibError() {
  const char *text = state.api.strerror(state.api.errnum());
  return text != nullptr ? text : "unknown error";
}

int comedilibFailure(const Board &board, const char *call) {
  return deviceFailure(board, ZEB_ERR_IO, std::string(call) + ": " + comedilibError());
}

const char *kindName(const Board &board, unsigned subdevice) {
  if (board.ai.present() && subdevice == board.ai.id()) return "analog input";
  if (board.ao.present() && subdevice == board.ao.id()) return "analog output";
  if (board.memory.present() && subdevice == board.memory.id()) return "memory";
  return "digital I/O";
}

constexpr const char *kGone = "the device has gone (unplugged, or its driver detached)";

// A request to a subdevice failed. Another program's lock or command, and a
// device that has gone, are said as such: comedilib's own words for them
// ("Permission denied", "Device or resource busy") read as a problem with
// the device file, which is open and fine.
int requestFailure(const Board &board, const char *call, unsigned subdevice) {
  std::string which =
      "subdevice " + std::to_string(subdevice) + " (" + kindName(board, subdevice) + ")";
  switch (state.api.errnum()) {
    case EACCES:
      return deviceFailure(board, ZEB_ERR_IO, which + " is locked by another program");
    case EBUSY:
      return deviceFailure(board, ZEB_ERR_IO, which + " is busy: another program is using it");
    case ENODEV:
      return deviceFailure(board, ZEB_ERR_IO, kGone);
    default:
      return comedilibFailure(board, call);
  }
}

// Why a device did not open, with what to do where the cause is the usual one.
std::string openFailure(const std::string &device) {
  int error = state.api.errnum();
  std::string text = comedilibError();
  struct stat file {};
  if (error == EACCES && ::stat(device.c_str(), &file) == 0) {
    std::array<char, 1024> buffer{};
    struct group entry {
    }, *found = nullptr;
    if (::getgrgid_r(file.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && file.st_gid != 0) {
      text += std::string(": the device is for group ") + found->gr_name + " (sudo adduser $USER " +
              found->gr_name + ", then log in again)";
    }
  } else if (error == ENODEV) {
    text += ": no driver is attached to it";
  }
  return text;
}

int missingSubdevice(const Board &board, const char *kind) {
  return deviceFailure(board, ZEB_ERR_UNSUPPORTED,
                       std::string("the device has no ") + kind + " subdevice");
}

void closeLibrary() {
  if (state.library != nullptr) ::dlclose(state.library);
  state.library = nullptr;
  state.api = {};
}

int open() {
  const Setting &given = settings().comedi;
  std::string reason;
  auto map = c::DeviceMap::parse(given.value, reason);
  if (!map) {
    report(given.origin + "=\"" + given.value + "\": " + reason);
    return ZEB_ERR_BACKEND;
  }
  state.map = std::move(*map);

  // The tests load a stand-in for comedilib; secure_getenv keeps a privileged
  // program from loading whatever a user names.
  const char *other = ::secure_getenv("ZEBUD_COMEDI_LIBRARY");
  const char *name = other != nullptr && *other != '\0' ? other : kLibrary;
  state.library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (state.library == nullptr) {
    report(fromBackend(std::string(name) + " not found: install libcomedi0"));
    return ZEB_ERR_BACKEND;
  }
  const char *missing = nullptr;
#define ZEBUD_RESOLVE(field, symbol)                                                              \
  state.api.field = reinterpret_cast<decltype(state.api.field)>(::dlsym(state.library, #symbol)); \
  if (state.api.field == nullptr && missing == nullptr) missing = #symbol;
  ZEBUD_COMEDI_FUNCTIONS(ZEBUD_RESOLVE)
#undef ZEBUD_RESOLVE
#define ZEBUD_RESOLVE_STREAM(field, symbol)                                                       \
  state.api.field = reinterpret_cast<decltype(state.api.field)>(::dlsym(state.library, #symbol)); \
  if (state.api.field == nullptr && state.missingStream == nullptr) state.missingStream = #symbol;
  if (missing != nullptr) {
    report(fromBackend(std::string(name) + " has no " + missing + ": install libcomedi0"));
    closeLibrary();
    return ZEB_ERR_BACKEND;
  }
  // Streaming needs more; without it the rest works as before.
  state.missingStream = nullptr;
  ZEBUD_COMEDI_STREAM_FUNCTIONS(ZEBUD_RESOLVE_STREAM)
#undef ZEBUD_RESOLVE_STREAM
  state.api.read = reinterpret_cast<c::ReadFn *>(::dlsym(state.library, "read"));
  state.api.poll = reinterpret_cast<c::PollFn *>(::dlsym(state.library, "poll"));
  if (state.missingStream == nullptr && state.api.read == nullptr) state.missingStream = "read";
  if (state.missingStream == nullptr && state.api.poll == nullptr) state.missingStream = "poll";
  return ZEB_OK;
}

int closeBoard(std::unique_ptr<Board> &board) {
  int status = ZEB_OK;
  if (board->it != nullptr && state.api.close(board->it) < 0) {
    status = comedilibFailure(*board, "comedi_close");
  }
  board.reset();
  return status;
}

// The front has freed every board by now.
int close() {
  closeLibrary();
  state.map = {};
  return ZEB_OK;
}

// The first subdevice of a kind from start on, and its channel count; false
// when comedilib fails (absence is not a failure).
bool find(Board &board, int kind, Subdevice &subdevice, unsigned start = 0) {
  int index = state.api.findSubdeviceByType(board.it, kind, start);
  if (index < 0) return true;
  int channels = state.api.getNChannels(board.it, static_cast<unsigned>(index));
  if (channels < 0) return false;
  subdevice = {index, static_cast<unsigned>(channels)};
  return true;
}

Port portOn(const Subdevice &subdevice, unsigned base, bool configurable) {
  if (!subdevice.present() || subdevice.channels <= base) return {};
  unsigned lines = std::min(kPortBits, subdevice.channels - base);
  return {subdevice, base, lines, configurable};
}

// The digital ports on the layouts boards have: one digital I/O subdevice of
// 16 lines or more (an 8255) holds both, port 0 on lines 0-7 and port 1 on
// 8-15; otherwise port 0 is the first digital I/O subdevice, or else the
// digital-output one, and port 1 the next digital I/O subdevice, or else the
// digital-input one.
bool findPorts(Board &board) {
  Subdevice first, second, in, out;
  if (!find(board, c::kSubdDio, first)) return false;
  if (first.present() && !find(board, c::kSubdDio, second, first.id() + 1)) return false;
  if (!find(board, c::kSubdDi, in) || !find(board, c::kSubdDo, out)) return false;
  if (first.channels >= 2 * kPortBits) {
    board.ports = {portOn(first, 0, true), portOn(first, kPortBits, true)};
  } else if (first.present()) {
    board.ports = {portOn(first, 0, true),
                   second.present() ? portOn(second, 0, true) : portOn(in, 0, false)};
  } else {
    board.ports = {portOn(out, 0, false), portOn(in, 0, false)};
  }
  return true;
}

// The volts of range `range` where every channel of a subdevice (up to 16)
// has the same one in volts; nothing where they differ or comedilib cannot say.
std::optional<c::Range> voltsOf(const Board &board, const Subdevice &subdevice, unsigned range) {
  std::optional<c::Range> volts;
  for (unsigned ch = 0; ch < kChannels && ch < subdevice.channels; ++ch) {
    const c::Range *r = state.api.getRange(board.it, subdevice.id(), ch, range);
    if (r == nullptr || r->unit != c::kUnitVolt || r->max <= r->min) return std::nullopt;
    if (volts && (volts->min != r->min || volts->max != r->max)) return std::nullopt;
    volts = *r;
  }
  return volts;
}

// Every analog channel a scan may name: its maxdata and its instruction.
bool prepareAnalog(Board &board, const Subdevice &subdevice, unsigned insn,
                   std::array<c::lsampl_t, kChannels> &maxdata,
                   std::array<c::lsampl_t, kChannels> &raw, std::array<c::Insn, kChannels> &insns) {
  if (!subdevice.present()) return true;
  for (unsigned ch = 0; ch < kChannels && ch < subdevice.channels; ++ch) {
    maxdata[ch] = state.api.getMaxdata(board.it, subdevice.id(), ch);
    if (maxdata[ch] == 0) return false;  // comedilib's failure value
    insns[ch] = c::Insn{insn, 1, &raw[ch], subdevice.id(), c::chanspec(ch, 0, c::kArefGround), {}};
  }
  return true;
}

bool calibrationBoard(uint8_t type) {
  return type == ZEB_BOARD_MOBREY || type == ZEB_BOARD_VARNEL || type == ZEB_BOARD_KESTRIN;
}

int initBoard(uint8_t type, const BoardConfigBlock &block, OpenedBoard &opened) {
  if (type == ZEB_BOARD_PORTS) {
    return failure(ZEB_ERR_UNSUPPORTED,
                   fromBackend("port access (board type 127) needs ZEBUD_BACKEND=ioport"));
  }
  if (!calibrationBoard(type) && type != ZEB_BOARD_HALDEN) {
    return failure(ZEB_ERR_NO_BOARD, fromBackend("no board of type " + std::to_string(type)));
  }
  char base[8];
  std::snprintf(base, sizeof base, "0x%x", block.base);
  auto device = state.map.deviceFor(type, block.base);
  if (!device) {
    return failure(ZEB_ERR_NO_BOARD, fromBackend("ZEBUD_COMEDI names no device for board " +
                                                 std::to_string(type) + "@" + base));
  }
  auto board = std::make_unique<Board>();
  board->device = *device;
  board->it = state.api.open(device->c_str());
  if (board->it == nullptr) {
    return deviceFailure(*board, ZEB_ERR_NO_BOARD, openFailure(*device));
  }
  bool found = find(*board, c::kSubdAi, board->ai) && find(*board, c::kSubdAo, board->ao) &&
               find(*board, c::kSubdMemory, board->memory) && findPorts(*board);
  if (!found) {
    comedilibFailure(*board, "comedi_get_n_channels");
    closeBoard(board);
    return ZEB_ERR_IO;
  }
  std::array<c::lsampl_t, kChannels> aiMaxdata{};
  if (!prepareAnalog(*board, board->ai, c::kInsnRead, aiMaxdata, board->aiRaw, board->aiInsns) ||
      !prepareAnalog(*board, board->ao, c::kInsnWrite, board->aoMaxdata, board->aoRaw,
                     board->aoInsns)) {
    comedilibFailure(*board, "comedi_get_maxdata");
    closeBoard(board);
    return ZEB_ERR_IO;
  }
  board->aiSixteenBit = board->ai.present();
  for (unsigned ch = 0; ch < kChannels && ch < board->ai.channels; ++ch) {
    board->aiScales[ch] = c::SampleScale::of(aiMaxdata[ch]);
    board->aiSixteenBit = board->aiSixteenBit && aiMaxdata[ch] == 65535;
  }
  if (board->ai.present()) board->aiVolts = voltsOf(*board, board->ai, 0);
  if (board->ao.present()) board->aoVolts = voltsOf(*board, board->ao, 0);
  if (calibrationBoard(type) && !board->memory.present()) {
    deviceFailure(*board, ZEB_ERR_UNSUPPORTED,
                  "no memory subdevice to hold the board's calibration EEPROM");
    closeBoard(board);
    return ZEB_ERR_UNSUPPORTED;
  }
  opened = {calibrationBoard(type) ? BoardKind::kAnalog : BoardKind::kDaq, board.release()};
  return ZEB_OK;
}

Board *boardOf(BoardObject board) {
  return static_cast<Board *>(board);
}

int freeBoard(BoardObject object) {
  std::unique_ptr<Board> board(boardOf(object));
  return closeBoard(board);
}

int getEeprom(BoardObject object, uint16_t address, uint8_t *value) {
  // An analog board opens only where the device has a memory subdevice.
  Board *board = boardOf(object);
  if (address >= board->memory.channels) return ZEB_ERR_ARGUMENT;
  c::lsampl_t data = 0;
  if (state.api.dataRead(board->it, board->memory.id(), address, 0, c::kArefGround, &data) < 0) {
    return requestFailure(*board, "comedi_data_read", board->memory.id());
  }
  *value = static_cast<uint8_t>(data);
  return ZEB_OK;
}

int setEeprom(BoardObject object, uint16_t address, uint8_t value) {
  Board *board = boardOf(object);
  if (address >= board->memory.channels) return ZEB_ERR_ARGUMENT;
  if (state.api.dataWrite(board->it, board->memory.id(), address, 0, c::kArefGround, value) < 0) {
    return requestFailure(*board, "comedi_data_write", board->memory.id());
  }
  return ZEB_OK;
}

// Byte 0 of the settings picks the comedi range of every A/D channel.
int adSetSettings(BoardObject object, const ADSettings &settings) {
  Board *board = boardOf(object);
  if (!board->ai.present()) return missingSubdevice(*board, "analog-input");
  unsigned range = settings.bytes[0];
  int ranges = state.api.getNRanges(board->it, board->ai.id(), 0);
  if (ranges < 0) return comedilibFailure(*board, "comedi_get_n_ranges");
  if (range >= static_cast<unsigned>(ranges)) {
    return deviceFailure(*board, ZEB_ERR_ARGUMENT,
                         "A/D range " + std::to_string(range) + " refused: the analog input has " +
                             std::to_string(ranges) + " ranges");
  }
  for (unsigned ch = 0; ch < kChannels && ch < board->ai.channels; ++ch) {
    board->aiInsns[ch].chanspec = c::chanspec(ch, range, c::kArefGround);
  }
  board->aiVolts = voltsOf(*board, board->ai, range);
  return ZEB_OK;
}

// The whole scan in one instruction list: one system call on a real device.
int adScan(BoardObject object, const ADScanRecord &scan, int16_t *samples) {
  Board *board = boardOf(object);
  if (!board->ai.present()) return missingSubdevice(*board, "analog-input");
  if (scan.highChannel >= board->ai.channels) {
    return deviceFailure(*board, ZEB_ERR_ARGUMENT,
                         "A/D scan of channels " + std::to_string(scan.lowChannel) + ".." +
                             std::to_string(scan.highChannel) + " refused: the analog input has " +
                             std::to_string(board->ai.channels) + " channels");
  }
  unsigned count = scan.highChannel - scan.lowChannel + 1u;
  c::InsnList list{count, &board->aiInsns[scan.lowChannel]};
  if (state.api.doInsnlist(board->it, &list) != static_cast<int>(count)) {
    return requestFailure(*board, "comedi_do_insnlist", board->ai.id());
  }
  c::samplesOf(&board->aiRaw[scan.lowChannel], &board->aiScales[scan.lowChannel], count,
               board->aiSixteenBit, samples);
  return ZEB_OK;
}

int daConvertScan(BoardObject object, const DAScanRecord &scan) {
  Board *board = boardOf(object);
  std::array<c::Insn, kChannels> insns{};
  unsigned count = 0;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (scan.enable[ch] == 0) continue;
    if (!board->ao.present()) return missingSubdevice(*board, "analog-output");
    if (ch >= board->ao.channels) {
      return deviceFailure(*board, ZEB_ERR_ARGUMENT,
                           "D/A channel " + std::to_string(ch) +
                               " refused: the analog output has " +
                               std::to_string(board->ao.channels) + " channels");
    }
    board->aoRaw[ch] = c::rawOf(scan.codes[ch], board->aoMaxdata[ch]);
    insns[count++] = board->aoInsns[ch];
  }
  if (count == 0) return ZEB_OK;
  c::InsnList list{count, insns.data()};
  if (state.api.doInsnlist(board->it, &list) != static_cast<int>(count)) {
    return requestFailure(*board, "comedi_do_insnlist", board->ao.id());
  }
  return ZEB_OK;
}

// The port, or the failure: ZEB_ERR_ARGUMENT past port 1, ZEB_ERR_UNSUPPORTED
// (told) where the device has no lines for it.
const Port *portOf(const Board &board, uint8_t port, int &status) {
  status = ZEB_OK;
  if (port >= kPorts) {
    status = ZEB_ERR_ARGUMENT;
    return nullptr;
  }
  const Port &p = board.ports[port];
  if (p.present()) return &p;
  status = missingSubdevice(board, port == 0 ? "digital-output" : "digital-input");
  return nullptr;
}

int dioSetConfig(BoardObject object, uint8_t *config) {
  Board *board = boardOf(object);
  // Bit p set: port p reads; clear: port p drives.
  if ((*config >> kPorts) != 0) return ZEB_ERR_ARGUMENT;
  if (!board->ports[0].present() && !board->ports[1].present()) {
    return missingSubdevice(*board, "digital I/O");
  }
  for (unsigned port = 0; port < kPorts; ++port) {
    const Port &p = board->ports[port];
    if (!p.present()) continue;
    bool reads = ((*config >> port) & 1u) != 0;
    if (!p.configurable) {
      // A digital-output subdevice is port 0, a digital-input one port 1.
      if (reads != (port == 1)) {
        return deviceFailure(*board, ZEB_ERR_UNSUPPORTED,
                             "the digital input and output subdevices cannot change direction");
      }
      continue;
    }
    for (unsigned line = p.base; line < p.base + p.lines; ++line) {
      if (state.api.dioConfig(board->it, p.subdevice.id(), line, reads ? c::kInput : c::kOutput) <
          0) {
        return requestFailure(*board, "comedi_dio_config", p.subdevice.id());
      }
    }
  }
  return ZEB_OK;
}

int dioInputByte(BoardObject object, uint8_t port, uint8_t *value) {
  Board *board = boardOf(object);
  int status;
  const Port *p = portOf(*board, port, status);
  if (p == nullptr) return status;
  unsigned read = 0;
  if (state.api.dioBitfield2(board->it, p->subdevice.id(), 0, &read, p->base) < 0) {
    return requestFailure(*board, "comedi_dio_bitfield2", p->subdevice.id());
  }
  *value = static_cast<uint8_t>(read & p->mask());
  return ZEB_OK;
}

int dioOutputByte(BoardObject object, uint8_t port, uint8_t value) {
  Board *board = boardOf(object);
  int status;
  const Port *p = portOf(*board, port, status);
  if (p == nullptr) return status;
  // A digital-input subdevice as port 1: a write to it goes nowhere.
  if (!p->configurable && port == 1) return ZEB_OK;
  unsigned write = value & p->mask();
  if (state.api.dioBitfield2(board->it, p->subdevice.id(), p->mask(), &write, p->base) < 0) {
    return requestFailure(*board, "comedi_dio_bitfield2", p->subdevice.id());
  }
  return ZEB_OK;
}

const Streaming &streamingOf(Board &board);

int boardInfo(BoardObject object, ZebBoardInfo &info) {
  Board *board = boardOf(object);
  info.adChannels = static_cast<uint8_t>(std::min(board->ai.channels, kChannels));
  info.daChannels = static_cast<uint8_t>(std::min(board->ao.channels, kChannels));
  info.dioPorts = static_cast<uint8_t>((board->ports[0].present() ? ZEB_DIO_PORT0 : 0) |
                                       (board->ports[1].present() ? ZEB_DIO_PORT1 : 0));
  // Both sides take a step as the range over maxdata + 1 values (comedi_conversion.h),
  // so the device's range is the programs' range as it is.
  if (board->aiVolts) {
    info.flags |= ZEB_INFO_AD_VOLTS;
    info.adMin = board->aiVolts->min;
    info.adMax = board->aiVolts->max;
  }
  if (board->aoVolts) {
    info.flags |= ZEB_INFO_DA_VOLTS;
    info.daMin = board->aoVolts->min;
    info.daMax = board->aoVolts->max;
  }
  const Streaming &streaming = streamingOf(*board);
  if (streaming.commands) {
    info.flags |= ZEB_INFO_STREAMS;
    info.streamScansPerSecond = streaming.fastestOne;
    info.streamSamplesPerSecond = streaming.fastestAll * std::min(board->ai.channels, kChannels);
  }
  return ZEB_OK;
}

// ---- streaming ---------------------------------------------------------------

constexpr double kNsPerSecond = 1e9;

// The rate a tested command runs at.
double rateOf(const c::Cmd &cmd) {
  if (cmd.scan_begin_src == c::kTrigTimer && cmd.scan_begin_arg > 0) {
    return kNsPerSecond / cmd.scan_begin_arg;
  }
  if (cmd.convert_src == c::kTrigTimer && cmd.convert_arg > 0) {
    return kNsPerSecond / (static_cast<double>(cmd.convert_arg) * cmd.chanlist_len);
  }
  return 0;
}

// A command for the channels of chanlist at about periodNs a scan, as the
// device's driver has adjusted it (comedi_command_test rounds to its timer);
// false where the device cannot run one.
bool commandFor(Board &board, std::span<unsigned> chanlist, unsigned periodNs, c::Cmd &cmd) {
  const auto count = static_cast<unsigned>(chanlist.size());
  cmd = {};
  if (state.api.getCmdGenericTimed(board.it, board.ai.id(), &cmd, count, periodNs) < 0) {
    return false;
  }
  // Every channel of a scan at one time where the driver can: a scan is then
  // one instant, and the fastest rate does not fall with the channels.
  c::Cmd sources{};
  if (state.api.getCmdSrcMask(board.it, board.ai.id(), &sources) < 0) return false;
  if ((sources.convert_src & c::kTrigNow) != 0 && (sources.scan_begin_src & c::kTrigTimer) != 0) {
    cmd.convert_src = c::kTrigNow;
    cmd.convert_arg = 0;
    cmd.scan_begin_src = c::kTrigTimer;
    cmd.scan_begin_arg = periodNs;
  }
  // Until stopped: comedilib's generic command counts two scans where it can.
  if ((sources.stop_src & c::kTrigNone) == 0) return false;
  cmd.stop_src = c::kTrigNone;
  cmd.stop_arg = 0;
  cmd.scan_end_arg = count;
  cmd.chanlist = chanlist.data();
  cmd.chanlist_len = count;
  // 3 and 4: the driver changed an argument to what it can do; test again
  // until it accepts the command as it stands.
  for (int pass = 0; pass < 4; ++pass) {
    int result = state.api.commandTest(board.it, &cmd);
    if (result == 0) return true;
    if (result != 3 && result != 4) return false;
  }
  return false;
}

// The board's range in use on each channel, from its scan instructions.
void fillChanlist(const Board &board, unsigned low, std::span<unsigned> chanlist) {
  for (unsigned k = 0; k < chanlist.size(); ++k) chanlist[k] = board.aiInsns[low + k].chanspec;
}

// The fastest scans a second the device runs `count` channels from channel 0.
double fastest(Board &board, unsigned count) {
  std::array<unsigned, kChannels> chanlist{};
  fillChanlist(board, 0, std::span(chanlist).first(count));
  c::Cmd cmd{};
  return commandFor(board, std::span(chanlist).first(count), 1, cmd) ? rateOf(cmd) : 0;
}

const Streaming &streamingOf(Board &board) {
  Streaming &s = board.streaming;
  if (s.known) return s;
  s.known = true;
  if (state.missingStream != nullptr || !board.ai.present()) return s;
  int flags = state.api.getSubdeviceFlags(board.it, board.ai.id());
  if (flags < 0 || (static_cast<unsigned>(flags) & c::kSdfCmdRead) == 0) return s;
  s.lsampl = (static_cast<unsigned>(flags) & c::kSdfLsampl) != 0;
  s.fastestOne = fastest(board, 1);
  s.fastestAll = fastest(board, std::min(board.ai.channels, kChannels));
  s.commands = s.fastestOne > 0 && s.fastestAll > 0;
  return s;
}

// The buffer the stream asked for, where the device lets this program set
// it; the device's limit, set by its administrator, may hold it smaller.
void sizeBuffer(Board &board, const ZebStream &stream, size_t scanBytes) {
  if (stream.bufferScans == 0) return;
  uint64_t wanted = uint64_t{stream.bufferScans} * scanBytes;
  int most = state.api.getMaxBufferSize(board.it, board.ai.id());
  uint64_t size = wanted;
  if (most > 0 && wanted > static_cast<uint64_t>(most)) {
    size = static_cast<uint64_t>(most);
    if (!board.streaming.bufferLimitTold) {
      board.streaming.bufferLimitTold = true;
      report(fromBackend(board.device + ": a buffer of " + std::to_string(stream.bufferScans) +
                         " scans is held to " + std::to_string(size / scanBytes) +
                         " by the device's limit of " + std::to_string(most) +
                         " bytes (comedi_config --read-buffer, as root, raises it)"));
    }
  }
  state.api.setBufferSize(board.it, board.ai.id(), static_cast<unsigned>(size));
}

int adStreamStart(BoardObject object, ZebStream &stream) {
  Board &board = *boardOf(object);
  if (state.missingStream != nullptr) {
    return deviceFailure(board, ZEB_ERR_UNSUPPORTED,
                         std::string("comedilib has no ") + state.missingStream +
                             ": streaming needs comedilib's commands (install libcomedi0)");
  }
  if (!board.ai.present()) return missingSubdevice(board, "analog-input");
  if (!streamingOf(board).commands) {
    return deviceFailure(board, ZEB_ERR_UNSUPPORTED,
                         "the analog input runs no timed commands: it cannot stream");
  }
  Stream &s = board.stream;
  if (s.running) {
    return deviceFailure(board, ZEB_ERR_ARGUMENT,
                         "a stream runs on this board already (zebADStreamStop)");
  }
  const unsigned count = stream.highChannel - stream.lowChannel + 1u;
  const std::string which = "stream of channels " + std::to_string(stream.lowChannel) + "-" +
                            std::to_string(stream.highChannel);
  if (stream.highChannel >= board.ai.channels) {
    return deviceFailure(board, ZEB_ERR_ARGUMENT,
                         which + " refused: the analog input has " +
                             std::to_string(board.ai.channels) + " channels");
  }
  auto chanlist = std::span(s.chanlist).first(count);
  fillChanlist(board, stream.lowChannel, chanlist);
  const double most = fastest(board, count);
  const double slowest = kNsPerSecond / UINT_MAX;
  const double period = std::round(kNsPerSecond / stream.scansPerSecond);
  c::Cmd cmd{};
  if (stream.scansPerSecond > most * (1 + 1e-9) || period > UINT_MAX ||
      !commandFor(board, chanlist, static_cast<unsigned>(std::max(period, 1.0)), cmd)) {
    return deviceFailure(board, ZEB_ERR_ARGUMENT,
                         which + " at " + numberText(stream.scansPerSecond) +
                             " scans/s refused: the device streams " + std::to_string(count) +
                             " channel" + (count == 1 ? "" : "s") + " at " + numberText(slowest) +
                             " to " + numberText(most) + " scans/s");
  }
  s.low = stream.lowChannel;
  s.channels = count;
  s.sampleBytes = board.streaming.lsampl ? sizeof(c::lsampl_t) : sizeof(c::sampl_t);
  s.held = 0;
  s.lost = 0;
  sizeBuffer(board, stream, s.scanBytes());
  if (state.api.command(board.it, &cmd) < 0) {
    return requestFailure(board, "comedi_command", board.ai.id());
  }
  s.running = true;
  stream.scansPerSecond = rateOf(cmd);
  int buffer = state.api.getBufferSize(board.it, board.ai.id());
  stream.bufferScans =
      buffer > 0 ? static_cast<uint32_t>(static_cast<size_t>(buffer) / s.scanBytes()) : 0;
  return ZEB_OK;
}

// The whole scans among the bytes read, as zebADScan's samples; a partial
// scan's bytes are kept in front for the next read.
uint32_t samplesOf(Board &board, size_t bytes, int16_t *samples) {
  Stream &s = board.stream;
  const size_t scanBytes = s.scanBytes();
  const auto scans = static_cast<uint32_t>(bytes / scanBytes);
  std::array<c::lsampl_t, kChannels> raw{};
  const unsigned char *at = s.bytes.data();
  if (s.sampleBytes == sizeof(c::sampl_t) && board.aiSixteenBit) {
    // Most boards: every scan at once, the stream's bytes never copied out.
    c::samplesOfSixteenBitStream(at, size_t{scans} * s.channels, samples);
    at += size_t{scans} * scanBytes;
  } else {
    for (uint32_t k = 0; k < scans; ++k) {
      for (unsigned ch = 0; ch < s.channels; ++ch, at += s.sampleBytes) {
        if (s.sampleBytes == sizeof(c::lsampl_t)) {
          std::memcpy(&raw[ch], at, sizeof(c::lsampl_t));
        } else {
          c::sampl_t sample;
          std::memcpy(&sample, at, sizeof sample);
          raw[ch] = sample;
        }
      }
      c::samplesOf(raw.data(), &board.aiScales[s.low], s.channels, board.aiSixteenBit,
                   samples + size_t{k} * s.channels);
    }
  }
  s.held = bytes - size_t{scans} * scanBytes;
  std::memmove(s.bytes.data(), at, s.held);
  return scans;
}

// The stream is over with status; told (with why) where why is given.
int ended(Board &board, int status, const std::string &why) {
  board.stream.running = false;
  board.stream.held = 0;
  return why.empty() ? status : deviceFailure(board, status, why);
}

int adStreamRead(BoardObject object, int16_t *samples, uint32_t maxScans, uint32_t &scansRead,
                 uint32_t timeoutMs) {
  Board &board = *boardOf(object);
  Stream &s = board.stream;
  if (!s.running) {
    return deviceFailure(board, ZEB_ERR_ARGUMENT,
                         "no stream runs on this board (zebADStreamStart)");
  }
  if (maxScans == 0) return ZEB_OK;
  const int fd = state.api.fileno(board.it);
  pollfd ready{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int polled;
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    polled = state.api.poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) return ZEB_OK;
  const size_t want = size_t{maxScans} * s.scanBytes();
  if (s.bytes.size() < want) s.bytes.resize(want);
  ssize_t got;
  do {
    got = state.api.read(fd, s.bytes.data() + s.held, want - s.held);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    scansRead = samplesOf(board, s.held + static_cast<size_t>(got), samples);
    return ZEB_OK;
  }
  if (got == 0) return ended(board, ZEB_ERR_IO, "the device ended the stream");
  switch (errno) {
    case EAGAIN:
      return ZEB_OK;
    case EPIPE:  // the buffer overflowed; the driver counts no scans it lost
      s.lost = UINT64_MAX;
      return ended(board, ZEB_ERR_OVERRUN, "");
    case ENODEV:
      return ended(board, ZEB_ERR_IO, kGone);
    default:
      return ended(board, ZEB_ERR_IO, std::string("read: ") + std::strerror(errno));
  }
}

int adStreamLost(BoardObject object, uint64_t &scans) {
  scans = boardOf(object)->stream.lost;
  return ZEB_OK;
}

int adStreamStop(BoardObject object) {
  Board &board = *boardOf(object);
  if (!board.stream.running) return ZEB_OK;
  board.stream.running = false;
  board.stream.held = 0;
  // A device that has gone took the command with it.
  if (state.api.cancel(board.it, board.ai.id()) < 0 && state.api.errnum() != ENODEV) {
    return requestFailure(board, "comedi_cancel", board.ai.id());
  }
  return ZEB_OK;
}

}  // namespace

// Port I/O stays with the ioport backend: inp and outp are left out.
const Backend comediBackend{
    .name = "comedi",
    .open = open,
    .close = close,
    .sleep = sleepFor,
    .inp = nullptr,
    .outp = nullptr,
    .initBoard = initBoard,
    .freeBoard = freeBoard,
    .getEeprom = getEeprom,
    .setEeprom = setEeprom,
    .adSetSettings = adSetSettings,
    .adScan = adScan,
    .dioSetConfig = dioSetConfig,
    .dioInputByte = dioInputByte,
    .dioOutputByte = dioOutputByte,
    .daConvertScan = daConvertScan,
    .boardInfo = boardInfo,
    .adStreamStart = adStreamStart,
    .adStreamRead = adStreamRead,
    .adStreamLost = adStreamLost,
    .adStreamStop = adStreamStop,
};

}  // namespace zebud
