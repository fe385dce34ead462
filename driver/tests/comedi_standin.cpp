// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for libcomedi.so.0, loaded by the comedi backend in the tests.
// It models comedilib over the kernel's comedi core as their documentation
// and the kernel's comedi_test driver show them (tests/kernel holds the
// stand-in's description of its default device against the real one):
//
// - A device is shared by every open of its path, as a device file is;
//   outputs keep their values between opens. Each open is a file of its own:
//   comedi_lock reserves a subdevice for that file, and another file's
//   instructions on it then fail with EACCES, its lock with EBUSY.
// - An instruction list runs in order and stops at the first instruction
//   that fails: the list returns -1 with that error, and what ran before it
//   stays done. A channel or range past the device, or a value above
//   maxdata, is EINVAL; a subdevice past the device is comedilib's own error.
// - comedi_errno is each thread's own.
// - Each instruction list, instruction and data call makes one system call,
//   as comedilib's ioctl on the device file does (an ioctl on /dev/null, which
//   the kernel refuses at once), so that a scan's cost is measured against
//   a realistic floor; STANDIN_NO_SYSCALL leaves it out.
//
// Set up through the environment, read when a device is first opened:
//   STANDIN_DEVICES  the device paths that exist (default /dev/comedi0)
//   STANDIN_SHAPE    the device, as JSON (default: comedi_test's shape):
//     {"board": NAME, "driver": NAME, "subdevices": [SUBDEVICE, ...]}
//     SUBDEVICE: {"type": "ai"|"ao"|"di"|"do"|"dio"|"memory", "channels": N,
//       "maxdata": M or [M per channel], "ranges": [[MIN, MAX(, UNIT)], ...],
//       "channel_ranges": [[RANGE, ...] per channel], "values": [V, ...],
//       "reads": S (analog input: channel c reads output c of subdevice S
//       where S has it), "groups": [N, ...] (digital I/O: lines whose
//       direction is set together, as an 8255's 8, 8, 4, 4),
//       "file": PATH (memory: its bytes, written back at each write),
//       "readonly": true (memory: writes refused)}
//     Values are an input's outside signal (raw), an output's starting value.
//     Channels past a per-channel list have the subdevice's defaults.
//     Analog defaults: 65535, comedi_test's ranges ±10 V and ±5 V, outputs
//     at maxdata / 2; digital: maxdata 1, every 8255-style line an input
//     (the chip's state after reset); memory: maxdata 255.
//   STANDIN_FAIL     a function that fails with EIO on this device
//   STANDIN_LOG      a file to which every call that reaches the device
//                    appends one line
// and in-process through the standin_* functions below (what another program
// or the world outside does while a program runs).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "comedi_api.h"

using zebud::comedi::Insn;
using zebud::comedi::InsnList;
using zebud::comedi::lsampl_t;
namespace c = zebud::comedi;

namespace {

// comedilib's own error numbers, above the system's.
constexpr int kBadDevice = 0x1002;
constexpr int kInvalidSubdevice = 0x1003;
constexpr int kInvalidChannel = 0x1004;

// The instructions beyond reading and writing (comedi.h).
constexpr unsigned kInsnBits = 2 | c::kInsnMaskRead | c::kInsnMaskWrite;
constexpr unsigned kInsnConfig = 3 | c::kInsnMaskRead | c::kInsnMaskWrite;
constexpr unsigned kConfigDioInput = 0;
constexpr unsigned kConfigDioOutput = 1;
constexpr unsigned kConfigDioQuery = 28;

// The request number of comedi's COMEDI_INSNLIST: _IOR('d', 11, struct comedi_insnlist).
const unsigned long kInsnlistRequest = _IOR('d', 11, InsnList);

struct File;

struct Channel {
  lsampl_t maxdata;
  std::vector<c::Range> ranges;
};

struct Subdevice {
  int type = 0;
  std::vector<Channel> channels;
  std::vector<lsampl_t> values;      // an input's outside signal, an output's value
  std::vector<lsampl_t> latch;       // digital: what each line drives where it drives
  std::vector<unsigned> directions;  // digital I/O lines
  std::vector<unsigned> groups;      // digital I/O: lines configured together
  int reads = -1;                    // analog input: the outputs it reads back
  std::string file;                  // memory: its bytes
  bool readonly = false;
  const File *lock = nullptr;  // the file holding comedi_lock
  bool busy = false;           // another program's command runs on it

  unsigned count() const { return static_cast<unsigned>(channels.size()); }
  bool digital() const { return type == c::kSubdDi || type == c::kSubdDo || type == c::kSubdDio; }
};

struct Hardware {
  std::string shape;  // the STANDIN_SHAPE it was made from
  std::string board = "comedi_test";
  std::string driver = "comedi_test";
  std::vector<Subdevice> subdevices;
  bool detached = false;  // unplugged: every call on it is ENODEV
};

// One comedi_open: comedi_t.
struct File {
  std::shared_ptr<Hardware> hardware;
  std::string log;      // read once at open: a scan must stay cheap
  std::string failing;  // the function STANDIN_FAIL names
  int kernel = -1;      // /dev/null, standing for the device file
};

std::mutex lock;  // the stand-in's state, as the kernel serialises a device's calls
std::map<std::string, std::shared_ptr<Hardware>> devices;
thread_local int lastError = 0;

std::string setting(const char *name, const char *fallback = "") {
  const char *value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void log(const File *file, const std::string &line) {
  if (file != nullptr && !file->log.empty())
    std::ofstream(file->log, std::ios::app) << line << '\n';
}

bool logging(const File *file) {
  return file != nullptr && !file->log.empty();
}

int fail(int error) {
  lastError = error;
  return -1;
}

// True (and EIO) when this call is the one STANDIN_FAIL names.
bool failing(const File *file, const char *function) {
  if (file == nullptr || file->failing != function) return false;
  lastError = EIO;
  return true;
}

// The system call comedilib makes for each request to the device.
void systemCall(const File *file, void *argument) {
  if (file->kernel >= 0) {
    [[maybe_unused]] int refused = ::ioctl(file->kernel, kInsnlistRequest, argument);
  }
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// ---- the shape ---------------------------------------------------------------

using Json = nlohmann::json;

constexpr const char *kComediTest = R"({"subdevices": [
  {"type": "ai", "channels": 8, "reads": 1},
  {"type": "ao", "channels": 8}]})";

int typeOf(const std::string &name) {
  static const std::map<std::string, int> types{{"ai", c::kSubdAi},   {"ao", c::kSubdAo},
                                                {"di", c::kSubdDi},   {"do", c::kSubdDo},
                                                {"dio", c::kSubdDio}, {"memory", c::kSubdMemory}};
  auto found = types.find(name);
  if (found == types.end()) throw std::runtime_error("unknown subdevice type \"" + name + "\"");
  return found->second;
}

std::vector<c::Range> rangesOf(const Json &list) {
  std::vector<c::Range> ranges;
  for (const Json &r : list) {
    ranges.push_back({r.at(0).get<double>(), r.at(1).get<double>(),
                      r.size() > 2 ? r.at(2).get<unsigned>() : 0u});
  }
  return ranges;
}

Subdevice subdeviceOf(const Json &j) {
  Subdevice s;
  s.type = typeOf(j.at("type").get<std::string>());
  unsigned count = j.at("channels").get<unsigned>();
  bool analog = s.type == c::kSubdAi || s.type == c::kSubdAo;
  lsampl_t fallbackMax = analog ? 65535 : s.type == c::kSubdMemory ? 255 : 1;
  std::vector<c::Range> fallbackRanges =
      analog ? std::vector<c::Range>{{-10, 10, 0}, {-5, 5, 0}} : std::vector<c::Range>{{0, 1, 0}};
  if (j.contains("ranges")) fallbackRanges = rangesOf(j.at("ranges"));
  for (unsigned ch = 0; ch < count; ++ch) {
    Channel channel{fallbackMax, fallbackRanges};
    if (j.contains("maxdata")) {
      const Json &m = j.at("maxdata");
      if (!m.is_array()) {
        channel.maxdata = m.get<lsampl_t>();
      } else if (ch < m.size()) {
        channel.maxdata = m.at(ch).get<lsampl_t>();
      }
    }
    if (j.contains("channel_ranges") && ch < j.at("channel_ranges").size()) {
      channel.ranges = rangesOf(j.at("channel_ranges").at(ch));
    }
    s.channels.push_back(channel);
  }
  s.values.resize(count, 0);
  if (s.type == c::kSubdAo) {
    for (unsigned ch = 0; ch < count; ++ch) s.values[ch] = s.channels[ch].maxdata / 2;
  }
  if (j.contains("values")) {
    const Json &v = j.at("values");
    for (size_t k = 0; k < v.size() && k < count; ++k) s.values[k] = v.at(k).get<lsampl_t>();
  }
  s.reads = j.value("reads", -1);
  if (s.digital()) s.latch.assign(count, 0);
  if (s.type == c::kSubdDio) {
    s.directions.assign(count, c::kInput);
    s.groups = j.value("groups", std::vector<unsigned>{});
  }
  if (s.type == c::kSubdMemory) {
    s.file = j.value("file", "");
    s.readonly = j.value("readonly", false);
    if (!s.file.empty()) {
      std::ifstream in(s.file, std::ios::binary);
      std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      for (size_t k = 0; k < bytes.size() && k < count; ++k) {
        s.values[k] = static_cast<unsigned char>(bytes[k]);
      }
    }
  }
  return s;
}

// A device as text describes it; nullptr and a line on standard error where
// the description is wrong, which is the test's mistake.
std::shared_ptr<Hardware> build(const std::string &text) {
  try {
    Json j = Json::parse(text);
    auto hardware = std::make_shared<Hardware>();
    hardware->shape = text;
    hardware->board = j.value("board", hardware->board);
    hardware->driver = j.value("driver", hardware->driver);
    for (const Json &s : j.at("subdevices")) hardware->subdevices.push_back(subdeviceOf(s));
    return hardware;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "comedi stand-in: STANDIN_SHAPE: %s\n", e.what());
    return nullptr;
  }
}

bool exists(const std::string &path) {
  std::stringstream in(setting("STANDIN_DEVICES", "/dev/comedi0"));
  for (std::string known; std::getline(in, known, ',');) {
    if (known == path) return true;
  }
  return false;
}

// The device at an existing path: the one there is, or a new one as
// STANDIN_SHAPE describes it where there is none yet or where nothing has it
// open and the description has changed (a test setting up the next device;
// the stand-in stays loaded for the whole process). nullptr where the
// description is wrong.
std::shared_ptr<Hardware> deviceAt(const std::string &path) {
  std::string text = setting("STANDIN_SHAPE", kComediTest);
  std::shared_ptr<Hardware> &hardware = devices[path];
  if (!hardware || (hardware.use_count() == 1 && hardware->shape != text)) {
    hardware = build(text);
  }
  std::shared_ptr<Hardware> found = hardware;
  if (!found) devices.erase(path);
  return found;
}

// ---- the device ----------------------------------------------------------------

Subdevice *subdeviceOf(File *file, unsigned index) {
  if (file == nullptr || index >= file->hardware->subdevices.size()) return nullptr;
  return &file->hardware->subdevices[index];
}

void saveMemory(const Subdevice &s) {
  if (s.file.empty()) return;
  std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
  for (lsampl_t b : s.values) out.put(static_cast<char>(b));
}

// What an analog or memory channel reads: an analog input its output where
// it is looped back, an output what it holds.
lsampl_t reading(Hardware &hw, const Subdevice &s, unsigned ch) {
  if (s.type == c::kSubdAi && s.reads >= 0) {
    const Subdevice &out = hw.subdevices[static_cast<unsigned>(s.reads)];
    if (ch < out.count()) return out.values[ch];
  }
  return s.values[ch];
}

// The 8255-style group of a line: the first line and the count that share its direction.
std::pair<unsigned, unsigned> groupOf(const Subdevice &s, unsigned ch) {
  unsigned first = 0;
  for (unsigned size : s.groups) {
    if (ch < first + size) return {first, size};
    first += size;
  }
  return {ch, 1};
}

bool drives(const Subdevice &s, unsigned ch) {
  if (s.type == c::kSubdDio) return s.directions[ch] == c::kOutput;
  return s.type == c::kSubdDo;
}

// A digital line as it reads: its outside level where it is an input, its
// latch where it drives.
unsigned level(const Subdevice &s, unsigned ch) {
  return (drives(s, ch) ? s.latch[ch] : s.values[ch]) & 1u;
}

// The kernel's checks of an instruction, in its order; 0 when it may run.
int refusal(File &file, const Insn &insn, Subdevice *&s) {
  if (file.hardware->detached) return ENODEV;
  s = subdeviceOf(&file, insn.subdev);
  if (s == nullptr) return EINVAL;
  if (s->lock != nullptr && s->lock != &file) return EACCES;
  unsigned ch = insn.chanspec & 0xffff;
  unsigned range = (insn.chanspec >> 16) & 0xff;
  if (ch >= s->count() || range >= s->channels[ch].ranges.size()) return EINVAL;
  if (s->busy) return EBUSY;
  return 0;
}

// One instruction as the kernel runs it; the error, or 0.
int execute(File &file, const Insn &insn) {
  Subdevice *s = nullptr;
  if (int error = refusal(file, insn, s); error != 0) return error;
  unsigned ch = insn.chanspec & 0xffff;
  Hardware &hw = *file.hardware;
  switch (insn.insn) {
    case c::kInsnRead:
      if (s->type == c::kSubdAo || s->type == c::kSubdAi || s->type == c::kSubdMemory) {
        for (unsigned k = 0; k < insn.n; ++k) insn.data[k] = reading(hw, *s, ch);
      } else {  // digital lines through their bits, as the comedi core emulates it
        for (unsigned k = 0; k < insn.n; ++k) insn.data[k] = level(*s, ch);
      }
      return 0;
    case c::kInsnWrite:
      if (s->type == c::kSubdAi || (s->type == c::kSubdMemory && s->readonly)) return EINVAL;
      for (unsigned k = 0; k < insn.n; ++k) {
        if (insn.data[k] > s->channels[ch].maxdata) return EINVAL;
      }
      if (insn.n == 0) return 0;
      if (s->digital()) {
        if (s->type != c::kSubdDi) s->latch[ch] = insn.data[insn.n - 1] & 1u;
      } else {
        s->values[ch] = insn.data[insn.n - 1];
        if (s->type == c::kSubdMemory) saveMemory(*s);
      }
      return 0;
    case kInsnBits: {
      if (!s->digital() || insn.n != 2) return EINVAL;
      // Subdevices of up to 32 lines take the base channel as a shift. The
      // latch of a line that reads is set too, as an 8255's is: it drives
      // once the line is made an output.
      unsigned mask = insn.data[0] << ch, bits = insn.data[1] << ch;
      unsigned read = 0;
      for (unsigned line = 0; line < s->count() && line < 32; ++line) {
        if (((mask >> line) & 1u) != 0 && s->type != c::kSubdDi) {
          s->latch[line] = (bits >> line) & 1u;
        }
      }
      for (unsigned line = 0; line < s->count() && line < 32; ++line) {
        read |= level(*s, line) << line;
      }
      insn.data[1] = read >> ch;
      return 0;
    }
    case kInsnConfig: {
      if (s->type != c::kSubdDio || insn.n < 1) return EINVAL;
      unsigned what = insn.data[0];
      auto [first, size] = groupOf(*s, ch);
      if (what == kConfigDioQuery) {
        if (insn.n < 2) return EINVAL;
        insn.data[1] = s->directions[ch];
        return 0;
      }
      if (what != kConfigDioInput && what != kConfigDioOutput) return EINVAL;
      for (unsigned line = first; line < first + size; ++line) {
        s->directions[line] = what == kConfigDioOutput ? c::kOutput : c::kInput;
      }
      return 0;
    }
    default:
      return EINVAL;
  }
}

// The part of a log line that shows one instruction.
std::string logged(const Insn &insn) {
  unsigned ch = insn.chanspec & 0xffff;
  unsigned range = (insn.chanspec >> 16) & 0xff;
  bool reading = insn.insn == c::kInsnRead;
  std::string text = (reading                      ? " r"
                      : insn.insn == c::kInsnWrite ? " w"
                                                   : " ?") +
                     std::to_string(insn.subdev) + ":" + std::to_string(ch) + ":" +
                     std::to_string(range);
  if (insn.insn == c::kInsnWrite && insn.n > 0) text += "=" + std::to_string(insn.data[0]);
  return text;
}

// One instruction from a data or digital call: comedilib checks the
// subdevice itself, then makes the request.
int request(File *file, Insn insn, const char *function) {
  if (file == nullptr) return fail(EINVAL);
  if (subdeviceOf(file, insn.subdev) == nullptr) return fail(kInvalidSubdevice);
  systemCall(file, &insn);
  if (failing(file, function)) return -1;
  if (int error = execute(*file, insn); error != 0) return fail(error);
  return 0;
}

const char *comedilibText(int error) {
  static const char *const texts[] = {
      "No error",          "Unknown error",         "Bad comedi_t structure",
      "Invalid subdevice", "Invalid channel",       "Buffer overflow",
      "Buffer underflow",  "Command not supported", "Not supported"};
  return texts[error - 0x1000];
}

}  // namespace

struct zebud::comedi::Device : File {};

extern "C" {

c::Device *comedi_open(const char *filename) {
  std::lock_guard guard(lock);
  std::string logFile = setting("STANDIN_LOG");
  if (!logFile.empty()) std::ofstream(logFile, std::ios::app) << "comedi_open " << filename << '\n';
  std::string failingFunction = setting("STANDIN_FAIL");
  if (failingFunction == "comedi_open") {
    lastError = EIO;
    return nullptr;
  }
  if (filename == nullptr || !exists(filename)) {
    lastError = ENOENT;
    return nullptr;
  }
  std::shared_ptr<Hardware> hardware = deviceAt(filename);
  if (!hardware) {
    lastError = EINVAL;
    return nullptr;
  }
  if (hardware->detached) {  // the device file is there, the board is not
    lastError = ENODEV;
    return nullptr;
  }
  auto *it = new c::Device;
  it->hardware = hardware;
  it->log = logFile;
  it->failing = failingFunction;
  if (std::getenv("STANDIN_NO_SYSCALL") == nullptr) {
    it->kernel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return it;
}

int comedi_close(c::Device *it) {
  std::lock_guard guard(lock);
  if (it == nullptr) return fail(kBadDevice);
  log(it, "comedi_close");
  for (Subdevice &s : it->hardware->subdevices) {
    if (s.lock == it) s.lock = nullptr;
  }
  bool fails = failing(it, "comedi_close");
  if (it->kernel >= 0) ::close(it->kernel);
  delete it;
  return fails ? -1 : 0;
}

int comedi_errno() {
  return lastError;
}

const char *comedi_strerror(int errnum) {
  if (errnum >= 0x1000 && errnum <= 0x1008) return comedilibText(errnum);
  return std::strerror(errnum);
}

void comedi_perror(const char *s) {
  std::fprintf(stderr, "%s: %s\n", s, comedi_strerror(lastError));
}

const char *comedi_get_board_name(c::Device *it) {
  return it != nullptr ? it->hardware->board.c_str() : nullptr;
}

const char *comedi_get_driver_name(c::Device *it) {
  return it != nullptr ? it->hardware->driver.c_str() : nullptr;
}

// The queries answer from what comedilib learnt at open, as comedilib does:
// they work on an unplugged device too.
int comedi_get_n_subdevices(c::Device *it) {
  return it != nullptr ? static_cast<int>(it->hardware->subdevices.size()) : fail(EINVAL);
}

int comedi_get_subdevice_type(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  return s != nullptr ? s->type : fail(kInvalidSubdevice);
}

// Not finding one is no error: comedi_errno is left as it was.
int comedi_find_subdevice_by_type(c::Device *it, int type, unsigned int start) {
  std::lock_guard guard(lock);
  if (failing(it, "comedi_find_subdevice_by_type")) return -1;
  if (it == nullptr) return -1;
  const auto &subdevices = it->hardware->subdevices;
  for (unsigned index = start; index < subdevices.size(); ++index) {
    if (subdevices[index].type == type) return static_cast<int>(index);
  }
  return -1;
}

int comedi_get_n_channels(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return -1;
  if (failing(it, "comedi_get_n_channels")) return -1;
  return static_cast<int>(s->count());
}

lsampl_t comedi_get_maxdata(c::Device *it, unsigned int index, unsigned int ch) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  // 0 is comedilib's failure value here.
  if (s == nullptr) {
    fail(kInvalidSubdevice);
  } else if (ch >= s->count()) {
    fail(kInvalidChannel);
  } else if (!failing(it, "comedi_get_maxdata")) {
    return s->channels[ch].maxdata;
  }
  return 0;
}

int comedi_maxdata_is_chan_specific(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  for (const Channel &channel : s->channels) {
    if (channel.maxdata != s->channels[0].maxdata) return 1;
  }
  return 0;
}

int comedi_get_n_ranges(c::Device *it, unsigned int index, unsigned int ch) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  if (ch >= s->count()) return fail(kInvalidChannel);
  if (failing(it, "comedi_get_n_ranges")) return -1;
  return static_cast<int>(s->channels[ch].ranges.size());
}

// A pointer into the device's own table, valid until the device is closed.
c::Range *comedi_get_range(c::Device *it, unsigned int index, unsigned int ch, unsigned int range) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr || ch >= s->count()) {
    fail(kInvalidSubdevice);
    return nullptr;
  }
  if (range >= s->channels[ch].ranges.size()) {
    fail(kInvalidChannel);
    return nullptr;
  }
  if (failing(it, "comedi_get_range")) return nullptr;
  return &s->channels[ch].ranges[range];
}

int comedi_range_is_chan_specific(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  auto same = [](const c::Range &a, const c::Range &b) {
    return a.min == b.min && a.max == b.max && a.unit == b.unit;
  };
  for (const Channel &channel : s->channels) {
    const auto &first = s->channels[0].ranges;
    if (channel.ranges.size() != first.size()) return 1;
    for (size_t r = 0; r < first.size(); ++r) {
      if (!same(channel.ranges[r], first[r])) return 1;
    }
  }
  return 0;
}

// Each instruction is logged as r<subdevice>:<channel>:<range> for a read
// and w<subdevice>:<channel>:<range>=<value> for a write.
int comedi_do_insnlist(c::Device *it, InsnList *il) {
  std::lock_guard guard(lock);
  if (it == nullptr || il == nullptr) return fail(EINVAL);
  systemCall(it, il);
  std::string line = "comedi_do_insnlist";
  int error = 0;
  for (unsigned k = 0; k < il->n_insns && error == 0; ++k) {
    error = execute(*it, il->insns[k]);
    if (error == 0 && logging(it)) line += logged(il->insns[k]);
  }
  log(it, line);
  if (failing(it, "comedi_do_insnlist")) return -1;
  if (error != 0) return fail(error);
  return static_cast<int>(il->n_insns);
}

int comedi_do_insn(c::Device *it, Insn *insn) {
  std::lock_guard guard(lock);
  if (it == nullptr || insn == nullptr) return fail(EINVAL);
  systemCall(it, insn);
  log(it, "comedi_do_insn" + logged(*insn));
  if (failing(it, "comedi_do_insn")) return -1;
  if (int error = execute(*it, *insn); error != 0) return fail(error);
  return static_cast<int>(insn->n);
}

int comedi_data_read(c::Device *it, unsigned int index, unsigned int ch, unsigned int range,
                     unsigned int aref, lsampl_t *data) {
  std::lock_guard guard(lock);
  log(it, "comedi_data_read " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(range));
  Insn insn{c::kInsnRead, 1, data, index, c::chanspec(ch, range, aref), {}};
  return request(it, insn, "comedi_data_read") < 0 ? -1 : 1;
}

int comedi_data_write(c::Device *it, unsigned int index, unsigned int ch, unsigned int range,
                      unsigned int aref, lsampl_t data) {
  std::lock_guard guard(lock);
  log(it, "comedi_data_write " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(range) + " " + std::to_string(data));
  Insn insn{c::kInsnWrite, 1, &data, index, c::chanspec(ch, range, aref), {}};
  return request(it, insn, "comedi_data_write") < 0 ? -1 : 1;
}

int comedi_dio_config(c::Device *it, unsigned int index, unsigned int ch, unsigned int direction) {
  std::lock_guard guard(lock);
  log(it, "comedi_dio_config " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(direction));
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr || s->type != c::kSubdDio) return fail(kInvalidSubdevice);
  if (ch >= s->count()) return fail(kInvalidChannel);
  if (direction != c::kInput && direction != c::kOutput) return fail(EINVAL);
  lsampl_t data[1] = {direction == c::kOutput ? kConfigDioOutput : kConfigDioInput};
  return request(it, Insn{kInsnConfig, 1, data, index, c::chanspec(ch, 0, 0), {}},
                 "comedi_dio_config");
}

int comedi_dio_get_config(c::Device *it, unsigned int index, unsigned int ch,
                          unsigned int *direction) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr || s->type != c::kSubdDio) return fail(kInvalidSubdevice);
  if (ch >= s->count()) return fail(kInvalidChannel);
  lsampl_t data[2] = {kConfigDioQuery, 0};
  if (request(it, Insn{kInsnConfig, 2, data, index, c::chanspec(ch, 0, 0), {}},
              "comedi_dio_get_config") < 0) {
    return -1;
  }
  *direction = data[1];
  return 0;
}

int comedi_dio_read(c::Device *it, unsigned int index, unsigned int ch, unsigned int *bit) {
  std::lock_guard guard(lock);
  lsampl_t data = 0;
  int status = request(it, Insn{c::kInsnRead, 1, &data, index, c::chanspec(ch, 0, 0), {}},
                       "comedi_dio_read");
  if (status == 0) *bit = data;
  return status < 0 ? -1 : 1;
}

int comedi_dio_write(c::Device *it, unsigned int index, unsigned int ch, unsigned int bit) {
  std::lock_guard guard(lock);
  lsampl_t data = bit;
  return request(it, Insn{c::kInsnWrite, 1, &data, index, c::chanspec(ch, 0, 0), {}},
                 "comedi_dio_write") < 0
             ? -1
             : 1;
}

int comedi_dio_bitfield2(c::Device *it, unsigned int index, unsigned int writeMask,
                         unsigned int *bits, unsigned int base) {
  std::lock_guard guard(lock);
  log(it, "comedi_dio_bitfield2 " + std::to_string(index) + " " + hex(writeMask) + " " +
              hex(*bits) + " " + std::to_string(base));
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr || !s->digital()) return fail(kInvalidSubdevice);
  lsampl_t data[2] = {writeMask, *bits};
  if (request(it, Insn{kInsnBits, 2, data, index, c::chanspec(base, 0, 0), {}},
              "comedi_dio_bitfield2") < 0) {
    return -1;
  }
  *bits = data[1];
  return 0;
}

// A second lock, even by the holder, is EBUSY, as is a lock on a subdevice
// another program's command runs on.
int comedi_lock(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  log(it, "comedi_lock " + std::to_string(index));
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  if (it->hardware->detached) return fail(ENODEV);
  if (s->busy || s->lock != nullptr) return fail(EBUSY);
  s->lock = it;
  return 0;
}

int comedi_unlock(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  log(it, "comedi_unlock " + std::to_string(index));
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  if (it->hardware->detached) return fail(ENODEV);
  if (s->busy) return fail(EBUSY);
  if (s->lock != nullptr && s->lock != it) return fail(EACCES);
  s->lock = nullptr;
  return 0;
}

// ---- what happens outside the program, for the tests --------------------------

// The device at path, as the next comedi_open makes it; nullptr when it does not exist.
static Hardware *hardwareAt(const char *path) {
  return exists(path) ? deviceAt(path).get() : nullptr;
}

static Subdevice *outside(const char *path, unsigned index, unsigned ch) {
  Hardware *hw = hardwareAt(path);
  if (hw == nullptr || index >= hw->subdevices.size()) return nullptr;
  Subdevice &s = hw->subdevices[index];
  return ch < s.count() ? &s : nullptr;
}

// Forgets every device: the next open builds it from the environment again.
void standin_reset() {
  std::lock_guard guard(lock);
  devices.clear();
}

// The signal the world outside puts on an input channel: an analog input's
// raw value, a digital line's level. 0, or -1 where there is no such channel.
int standin_set(const char *path, unsigned index, unsigned ch, lsampl_t value) {
  std::lock_guard guard(lock);
  Subdevice *s = outside(path, index, ch);
  if (s == nullptr) return -1;
  s->values[ch] = value;
  return 0;
}

// What an output channel holds (a digital line: its latch); -1 where there is no such channel.
long standin_get(const char *path, unsigned index, unsigned ch) {
  std::lock_guard guard(lock);
  Subdevice *s = outside(path, index, ch);
  if (s == nullptr) return -1;
  return static_cast<long>(s->digital() ? s->latch[ch] : s->values[ch]);
}

// A digital line's direction (COMEDI_INPUT or COMEDI_OUTPUT); -1 where there is none.
int standin_direction(const char *path, unsigned index, unsigned ch) {
  std::lock_guard guard(lock);
  Subdevice *s = outside(path, index, ch);
  return s != nullptr && s->type == c::kSubdDio ? static_cast<int>(s->directions[ch]) : -1;
}

// Unplugs (1) or plugs back (0) the device: while it is out, every request
// on it fails with ENODEV and it cannot be opened; files opened before work
// again once it is back.
int standin_unplug(const char *path, int unplugged) {
  std::lock_guard guard(lock);
  Hardware *hw = hardwareAt(path);
  if (hw == nullptr) return -1;
  if (hw->detached && unplugged == 0) {
    // Attached again, the driver sets the device up anew as at its first
    // attach: comedi_test's outputs at maxdata / 2, every 8255 line an input
    // with its latch cleared (the chip's state after reset). What a program
    // had written is gone.
    for (Subdevice &s : hw->subdevices) {
      if (s.type == c::kSubdAo) {
        for (unsigned ch = 0; ch < s.count(); ++ch) s.values[ch] = s.channels[ch].maxdata / 2;
      }
      if (s.digital()) s.latch.assign(s.count(), 0);
      if (s.type == c::kSubdDio) s.directions.assign(s.count(), c::kInput);
    }
  }
  hw->detached = unplugged != 0;
  return 0;
}

// Another program starts (1) or ends (0) a command on a subdevice: meanwhile
// every instruction on it fails with EBUSY.
int standin_busy(const char *path, unsigned index, int busy) {
  std::lock_guard guard(lock);
  Subdevice *s = outside(path, index, 0);
  if (s == nullptr) return -1;
  s->busy = busy != 0;
  return 0;
}

}  // extern "C"
