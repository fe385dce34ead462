// SPDX-License-Identifier: LGPL-2.1-or-later
// Data-acquisition and analog boards driven by the kernel's comedi drivers,
// through comedilib. The library is loaded when this backend is chosen, so
// neither the other backends nor a build need it. A board is one comedi
// device; each operation uses the device's first subdevice of the kind it
// needs, and gives the front the reason of each failure to tell.
#include <dlfcn.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "backend.h"
#include "comedi_api.h"
#include "comedi_devices.h"
#include "report.h"
#include "settings.h"

namespace zebud {
namespace {

namespace c = comedi;

constexpr const char *kLibrary = "libcomedi.so.0";
constexpr unsigned kChannels = 16;  // the most an A/D or D/A scan record names
constexpr unsigned kPortBits = 8;
constexpr unsigned kPorts = 2;           // 0 drives, 1 reads
constexpr uint8_t kFixedDirections = 2;  // the configuration byte for that
constexpr int32_t kDaMaxCode = 4095;     // the programs' 12-bit D/A codes

struct Subdevice {
  int index = -1;  // -1: the device has none of this kind
  unsigned channels = 0;
  bool present() const { return index >= 0; }
  unsigned id() const { return static_cast<unsigned>(index); }
};

// One open device, the board object the front keeps with its handle.
// Instructions point into the board's own sample arrays, so a board never
// moves once opened.
struct Board {
  std::string device;
  c::Device *it = nullptr;
  Subdevice ai, ao, dio, di, out, memory;
  std::array<c::lsampl_t, kChannels> aiMaxdata{};
  std::array<double, kChannels> aiFactor{};  // 65535 / maxdata
  bool aiSixteenBit = false;                 // every input's maxdata is 65535
  std::array<c::lsampl_t, kChannels> aoMaxdata{};
  std::array<c::lsampl_t, kChannels> aiRaw{};
  std::array<c::lsampl_t, kChannels> aoRaw{};
  std::array<c::Insn, kChannels> aiInsns{};
  std::array<c::Insn, kChannels> aoInsns{};
};

struct Comedi {
  void *library = nullptr;
  c::Api api;
  c::DeviceMap map;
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

int missingSubdevice(const Board &board, const char *kind) {
  return deviceFailure(board, ZEB_ERR_UNSUPPORTED,
                       std::string("the device has no ") + kind + " subdevice");
}

// 0..maxdata onto the signed 16-bit sample range, rounded. The factor is
// 65535 / maxdata, worked out once at open: a division per sample would cost
// more than the rest of a scan.
int16_t sampleOf(c::lsampl_t raw, c::lsampl_t maxdata, double factor) {
  double clamped = raw < maxdata ? raw : maxdata;
  // Never negative, so adding a half and truncating rounds to nearest.
  auto scaled =
      static_cast<int32_t>(clamped * factor + 0.5);  // NOLINT(bugprone-incorrect-roundings)
  return static_cast<int16_t>(scaled - 32768);
}

// The same mapping where maxdata is 65535, as on most 16-bit boards: the
// sample is the raw value less half the range, which costs a fraction of the
// scaling above.
void sixteenBitSamples(const c::lsampl_t *raw, unsigned count, int16_t *samples) {
  auto one = [](c::lsampl_t value) {
    return static_cast<int16_t>(static_cast<int32_t>(value < 65535 ? value : 65535) - 32768);
  };
#if defined(__SSE2__)
  // A whole scan four samples at a time. Where no value exceeds 16 bits, as
  // from any driver that keeps to its maxdata, the differences fit an
  // int16_t, so the saturating pack changes none of them.
  if (count == kChannels) {
    const auto *in = reinterpret_cast<const __m128i *>(raw);
    __m128i v0 = _mm_loadu_si128(in);
    __m128i v1 = _mm_loadu_si128(in + 1);
    __m128i v2 = _mm_loadu_si128(in + 2);
    __m128i v3 = _mm_loadu_si128(in + 3);
    __m128i high = _mm_srli_epi32(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)), 16);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) == 0xFFFF) {
      const __m128i half = _mm_set1_epi32(32768);
      auto *out = reinterpret_cast<__m128i *>(samples);
      _mm_storeu_si128(out, _mm_packs_epi32(_mm_sub_epi32(v0, half), _mm_sub_epi32(v1, half)));
      _mm_storeu_si128(out + 1, _mm_packs_epi32(_mm_sub_epi32(v2, half), _mm_sub_epi32(v3, half)));
      return;
    }
  }
#endif
  for (unsigned k = 0; k < count; ++k) samples[k] = one(raw[k]);
}

// A 12-bit code onto 0..maxdata, rounded; codes outside 0..4095 stop at the ends.
c::lsampl_t rawOf(int32_t code, c::lsampl_t maxdata) {
  uint64_t clamped = code < 0 ? 0 : code > kDaMaxCode ? kDaMaxCode : static_cast<uint64_t>(code);
  return static_cast<c::lsampl_t>((clamped * maxdata + kDaMaxCode / 2) / kDaMaxCode);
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
  if (missing != nullptr) {
    report(fromBackend(std::string(name) + " has no " + missing + ": install libcomedi0"));
    closeLibrary();
    return ZEB_ERR_BACKEND;
  }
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

// Finds the first subdevice of a kind and its channel count; false when
// comedilib fails (absence is not a failure).
bool find(Board &board, int kind, Subdevice &subdevice) {
  int index = state.api.findSubdeviceByType(board.it, kind, 0);
  if (index < 0) return true;
  int channels = state.api.getNChannels(board.it, static_cast<unsigned>(index));
  if (channels < 0) return false;
  subdevice = {index, static_cast<unsigned>(channels)};
  return true;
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
    return deviceFailure(*board, ZEB_ERR_NO_BOARD, comedilibError());
  }
  bool found = find(*board, c::kSubdAi, board->ai) && find(*board, c::kSubdAo, board->ao) &&
               find(*board, c::kSubdDio, board->dio) && find(*board, c::kSubdMemory, board->memory);
  if (found && !board->dio.present()) {
    found = find(*board, c::kSubdDi, board->di) && find(*board, c::kSubdDo, board->out);
  }
  if (!found) {
    comedilibFailure(*board, "comedi_get_n_channels");
    closeBoard(board);
    return ZEB_ERR_IO;
  }
  if (!prepareAnalog(*board, board->ai, c::kInsnRead, board->aiMaxdata, board->aiRaw,
                     board->aiInsns) ||
      !prepareAnalog(*board, board->ao, c::kInsnWrite, board->aoMaxdata, board->aoRaw,
                     board->aoInsns)) {
    comedilibFailure(*board, "comedi_get_maxdata");
    closeBoard(board);
    return ZEB_ERR_IO;
  }
  board->aiSixteenBit = board->ai.present();
  for (unsigned ch = 0; ch < kChannels && ch < board->ai.channels; ++ch) {
    board->aiFactor[ch] = 65535.0 / board->aiMaxdata[ch];
    board->aiSixteenBit = board->aiSixteenBit && board->aiMaxdata[ch] == 65535;
  }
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
    return comedilibFailure(*board, "comedi_data_read");
  }
  *value = static_cast<uint8_t>(data);
  return ZEB_OK;
}

int setEeprom(BoardObject object, uint16_t address, uint8_t value) {
  Board *board = boardOf(object);
  if (address >= board->memory.channels) return ZEB_ERR_ARGUMENT;
  if (state.api.dataWrite(board->it, board->memory.id(), address, 0, c::kArefGround, value) < 0) {
    return comedilibFailure(*board, "comedi_data_write");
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
    return comedilibFailure(*board, "comedi_do_insnlist");
  }
  // Locals, so that the loop does not read the record again after every
  // sample it stores (the samples might overlap it, as far as the compiler knows).
  const c::lsampl_t *raw = &board->aiRaw[scan.lowChannel];
  const c::lsampl_t *maxdata = &board->aiMaxdata[scan.lowChannel];
  const double *factor = &board->aiFactor[scan.lowChannel];
  if (board->aiSixteenBit) {
    sixteenBitSamples(raw, count, samples);
  } else {
    for (unsigned k = 0; k < count; ++k) samples[k] = sampleOf(raw[k], maxdata[k], factor[k]);
  }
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
    board->aoRaw[ch] = rawOf(scan.codes[ch], board->aoMaxdata[ch]);
    insns[count++] = board->aoInsns[ch];
  }
  if (count == 0) return ZEB_OK;
  c::InsnList list{count, insns.data()};
  if (state.api.doInsnlist(board->it, &list) != static_cast<int>(count)) {
    return comedilibFailure(*board, "comedi_do_insnlist");
  }
  return ZEB_OK;
}

// Where a digital port's eight bits are: on an 8255-style subdevice, port p
// is channels 8p..8p+7; otherwise port 0 is the digital-output subdevice and
// port 1 the digital-input one.
struct PortBits {
  const Subdevice *subdevice = nullptr;
  unsigned base = 0;
};

std::optional<PortBits> portOf(Board &board, uint8_t port, int &status) {
  status = ZEB_OK;
  if (port >= kPorts) {
    status = ZEB_ERR_ARGUMENT;
  } else if (board.dio.present()) {
    if (board.dio.channels >= (port + 1u) * kPortBits)
      return PortBits{&board.dio, port * kPortBits};
    status =
        deviceFailure(board, ZEB_ERR_ARGUMENT,
                      "digital port " + std::to_string(port) + " refused: the digital I/O has " +
                          std::to_string(board.dio.channels) + " channels");
  } else {
    const Subdevice &separate = port == 0 ? board.out : board.di;
    if (separate.present()) return PortBits{&separate, 0};
    status = missingSubdevice(board, port == 0 ? "digital-output" : "digital-input");
  }
  return std::nullopt;
}

int dioSetConfig(BoardObject object, uint8_t *config) {
  Board *board = boardOf(object);
  // Bit p set: port p reads; clear: port p drives.
  if ((*config >> kPorts) != 0) return ZEB_ERR_ARGUMENT;
  if (!board->dio.present()) {
    if (!board->di.present() && !board->out.present())
      return missingSubdevice(*board, "digital I/O");
    if (*config == kFixedDirections) return ZEB_OK;
    return deviceFailure(*board, ZEB_ERR_UNSUPPORTED,
                         "the digital input and output subdevices cannot change direction");
  }
  for (unsigned port = 0; port < kPorts; ++port) {
    unsigned direction = ((*config >> port) & 1u) != 0 ? c::kInput : c::kOutput;
    for (unsigned bit = 0; bit < kPortBits; ++bit) {
      unsigned ch = port * kPortBits + bit;
      if (ch >= board->dio.channels) break;
      if (state.api.dioConfig(board->it, board->dio.id(), ch, direction) < 0) {
        return comedilibFailure(*board, "comedi_dio_config");
      }
    }
  }
  return ZEB_OK;
}

int dioInputByte(BoardObject object, uint8_t port, uint8_t *value) {
  Board *board = boardOf(object);
  int status;
  auto bits = portOf(*board, port, status);
  if (!bits) return status;
  unsigned read = 0;
  if (state.api.dioBitfield2(board->it, bits->subdevice->id(), 0, &read, bits->base) < 0) {
    return comedilibFailure(*board, "comedi_dio_bitfield2");
  }
  *value = static_cast<uint8_t>(read);
  return ZEB_OK;
}

int dioOutputByte(BoardObject object, uint8_t port, uint8_t value) {
  Board *board = boardOf(object);
  // A separate digital-input subdevice is port 1: a write to it goes nowhere.
  if (port == 1 && !board->dio.present() && board->di.present()) return ZEB_OK;
  int status;
  auto bits = portOf(*board, port, status);
  if (!bits) return status;
  unsigned write = value;
  if (state.api.dioBitfield2(board->it, bits->subdevice->id(), 0xFF, &write, bits->base) < 0) {
    return comedilibFailure(*board, "comedi_dio_bitfield2");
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
};

}  // namespace zebud
