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
// - An analog input runs asynchronous commands as comedi_test's does (its
//   cmdtest's five steps, times rounded to whole microseconds, at least 1 us
//   a scan or a conversion): the command's scans are taken on real time from
//   comedi_command, scan k at k scan periods, into the subdevice's buffer
//   (a number of bytes, whole pages), and read from the device file with
//   read() and poll(), which the stand-in exports under those names for the
//   backend to find through its handle as it finds the C library's through
//   comedilib's. read() gives the bytes there are, however they end, blocks
//   while there are none, and once the buffer has overflowed gives the bytes
//   before the overflow, then EPIPE once; the subdevice is then free again,
//   and a read with no command is EINVAL (as the kernel guest showed).
//   An unplugged device's read is ENODEV.
// - The waveforms are comedi_test's: with M the channel's maxdata, o = M/2,
//   A = M x amplitude / span of the range (in uV), P the period and T the
//   scan period (us), scan k's phase p = (p0 + k T) mod P (plus a
//   conversion's time per channel where conversions are timed); channel 0
//   a sawtooth, floor(p 2A / P) + o less A (0 below A, at most M), channel
//   1 a square, o - A while p < P/2 and o + A after, the others o. p0 is
//   the microseconds of the clock at comedi_command, as the kernel takes it,
//   unless the shape fixes it.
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
//       "readonly": true (memory: writes refused),
//       "commands": false (analog input: runs none), "lsampl": true (32-bit
//       samples), "amplitude_uv": A, "period_us": P, "phase_us": p0 (the
//       waveform; comedi_test's defaults 1 V and 0.1 s), "buffer": BYTES,
//       "buffer_max": BYTES (comedi's defaults 2 MiB and 20 MiB),
//       "consecutive": true (a command's channels must be consecutive,
//       rising, as many boards' scan lists: cmdtest step 5)}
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
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comedi/comedi_api.h"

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

using Clock = std::chrono::steady_clock;

// An asynchronous command running (or ended, not yet read to its end) on a subdevice.
struct Async {
  const File *owner = nullptr;  // the subdevice is busy with this file's command
  bool running = false;         // taking scans
  bool overflowed = false;      // stopped because the buffer was full
  c::Cmd cmd{};
  std::vector<unsigned> chanlist;
  Clock::time_point start;
  uint64_t scanNs = 0;     // a scan's period
  uint64_t convertNs = 0;  // between a scan's conversions; 0: all at once
  uint64_t phaseUs = 0;    // p0
  uint64_t endScan = UINT64_MAX;
  uint64_t readBytes = 0;
};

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
  bool commands = false;       // an analog input that runs commands
  bool lsampl = false;
  bool consecutive = false;
  uint64_t amplitudeUv = 1'000'000;
  uint64_t periodUs = 100'000;
  std::optional<uint64_t> phaseUs;
  size_t bufferBytes = 2u << 20;
  size_t bufferMax = 20u << 20;
  Async async;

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
  std::string log;       // read once at open: a scan must stay cheap
  std::string failing;   // the function STANDIN_FAIL names
  int kernel = -1;       // /dev/null, standing for the device file
  bool syscalls = true;  // comedilib's ioctl made on it (STANDIN_NO_SYSCALL: not)
};

std::mutex lock;  // the stand-in's state, as the kernel serialises a device's calls
std::map<std::string, std::shared_ptr<Hardware>> devices;
std::map<int, File *> files;  // each open by its device file's descriptor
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
  if (file->kernel >= 0 && file->syscalls) {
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
  if (s.type == c::kSubdAi) {
    s.commands = j.value("commands", true);
    s.lsampl = j.value("lsampl", false);
    s.consecutive = j.value("consecutive", false);
    s.amplitudeUv = j.value("amplitude_uv", s.amplitudeUv);
    s.periodUs = j.value("period_us", s.periodUs);
    if (j.contains("phase_us")) s.phaseUs = j.at("phase_us").get<uint64_t>();
    s.bufferBytes = j.value("buffer", s.bufferBytes);
    s.bufferMax = j.value("buffer_max", s.bufferMax);
  }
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

#ifndef STANDIN_WITHOUT_COMMANDS
// ---- asynchronous commands ---------------------------------------------------

constexpr size_t kPage = 4096;
constexpr unsigned kNsPerUs = 1000;

size_t sampleBytes(const Subdevice &s) {
  return s.lsampl ? sizeof(lsampl_t) : sizeof(c::sampl_t);
}

size_t scanBytes(const Subdevice &s) {
  return sampleBytes(s) * s.async.chanlist.size();
}

// comedi_test's value of the channel a chanspec names, at phase p (us).
lsampl_t waveform(const Subdevice &s, unsigned chanspec, uint64_t p) {
  const unsigned ch = chanspec & 0xffff;
  const Channel &channel = s.channels[ch];
  const c::Range &range = channel.ranges[(chanspec >> 16) & 0xff];
  const uint64_t m = channel.maxdata;
  const auto spanUv = static_cast<uint64_t>(std::llround((range.max - range.min) * 1e6));
  const uint64_t amplitude = m * s.amplitudeUv / spanUv;
  const uint64_t offset = m / 2;
  if (ch == 0) {
    uint64_t x = p * 2 * amplitude / s.periodUs + offset;
    return static_cast<lsampl_t>(x < amplitude ? 0 : std::min(x - amplitude, m));
  }
  if (ch == 1) {
    if (p < s.periodUs / 2)
      return static_cast<lsampl_t>(offset > amplitude ? offset - amplitude : 0);
    return static_cast<lsampl_t>(std::min(offset + amplitude, m));
  }
  return static_cast<lsampl_t>(offset);
}

// Sample i of the command (channel i mod n of scan i / n).
lsampl_t sampleAt(const Subdevice &s, uint64_t i) {
  const Async &a = s.async;
  const uint64_t n = a.chanlist.size();
  const uint64_t scan = i / n, k = i % n;
  const uint64_t us = scan * a.scanNs / kNsPerUs + k * a.convertNs / kNsPerUs;
  return waveform(s, a.chanlist[k], (a.phaseUs + us) % s.periodUs);
}

// The scans the clock has taken by now, scan 0 at the start.
uint64_t scansBy(const Async &a, Clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - a.start).count();
  return static_cast<uint64_t>(elapsed) / a.scanNs + 1;
}

Clock::time_point nextScan(const Subdevice &s, Clock::time_point now) {
  const Async &a = s.async;
  return a.start + std::chrono::nanoseconds(scansBy(a, now) * a.scanNs);
}

// The bytes a read may take now. The acquisition stops where the buffer
// overflowed (the scan that found it full and all after it are lost) or
// where the command's count ends it.
uint64_t availableBytes(Subdevice &s, Clock::time_point now) {
  Async &a = s.async;
  const size_t bytes = scanBytes(s);
  if (a.running) {
    uint64_t taken = scansBy(a, now);
    if (a.cmd.stop_src == c::kTrigCount && taken >= a.cmd.stop_arg) {
      taken = a.cmd.stop_arg;
      a.endScan = taken;
      a.running = false;
    }
    if (taken * bytes - a.readBytes > s.bufferBytes) {
      a.endScan = (a.readBytes + s.bufferBytes) / bytes;
      a.running = false;
      a.overflowed = true;
    }
    if (a.running) return taken * bytes - a.readBytes;
  }
  return a.endScan * bytes - a.readBytes;
}

// The subdevice whose command a file reads.
Subdevice *readSubdevice(File &file) {
  for (Subdevice &s : file.hardware->subdevices) {
    if (s.async.owner == &file) return &s;
  }
  return nullptr;
}

// The comedi core's own checks of a chanlist.
bool validChanlist(const Subdevice &s, const c::Cmd &cmd) {
  if (cmd.chanlist_len > s.count()) return false;
  if (cmd.chanlist == nullptr) return true;
  for (unsigned k = 0; k < cmd.chanlist_len; ++k) {
    unsigned ch = cmd.chanlist[k] & 0xffff, range = (cmd.chanlist[k] >> 16) & 0xff;
    if (ch >= s.count() || range >= s.channels[ch].ranges.size()) return false;
  }
  return true;
}

int checkSource(unsigned &src, unsigned allowed) {
  unsigned orig = src;
  src &= allowed;
  return src == 0 || src != orig ? 1 : 0;
}

int argIs(unsigned &arg, unsigned value) {
  if (arg == value) return 0;
  arg = value;
  return 1;
}

int argMin(unsigned &arg, unsigned value) {
  if (arg >= value) return 0;
  arg = value;
  return 1;
}

// To the nearest microsecond, as comedi_test's timer counts.
unsigned roundToUs(unsigned ns) {
  const unsigned most = UINT_MAX / kNsPerUs * kNsPerUs;
  ns = std::min(ns, most);
  return static_cast<unsigned>((uint64_t{ns} + kNsPerUs / 2) / kNsPerUs * kNsPerUs);
}

// comedi_test's cmdtest: 0 when the command can run as it stands, else the
// step that changed it (1 unsupported sources, 2 sources not unique or not
// compatible, 3 arguments out of range, 4 arguments the timer rounded, 5 a
// channel list the board cannot scan).
int testCommand(const Subdevice &s, c::Cmd &cmd) {
  int err = 0;
  err |= checkSource(cmd.start_src, c::kTrigNow);
  err |= checkSource(cmd.scan_begin_src, c::kTrigFollow | c::kTrigTimer);
  err |= checkSource(cmd.convert_src, c::kTrigNow | c::kTrigTimer);
  err |= checkSource(cmd.scan_end_src, c::kTrigCount);
  err |= checkSource(cmd.stop_src, c::kTrigCount | c::kTrigNone);
  if (err != 0) return 1;
  auto unique = [](unsigned src) { return (src & (src - 1)) != 0 ? 1 : 0; };
  err |= unique(cmd.scan_begin_src) | unique(cmd.convert_src) | unique(cmd.stop_src);
  if (cmd.scan_begin_src == c::kTrigFollow && cmd.convert_src == c::kTrigNow) err = 1;
  if (err != 0) return 2;
  err |= argIs(cmd.start_arg, 0);
  if (cmd.convert_src == c::kTrigNow) {
    err |= argIs(cmd.convert_arg, 0);
  } else if (cmd.scan_begin_src == c::kTrigFollow) {
    err |= argMin(cmd.convert_arg, kNsPerUs);
  }
  if (cmd.scan_begin_src == c::kTrigFollow) {
    err |= argIs(cmd.scan_begin_arg, 0);
  } else {
    err |= argMin(cmd.scan_begin_arg, kNsPerUs);
  }
  err |= argMin(cmd.scan_end_arg, 1);
  err |= argIs(cmd.scan_end_arg, cmd.chanlist_len);
  if (cmd.stop_src == c::kTrigCount) {
    err |= argMin(cmd.stop_arg, 1);
  } else {
    err |= argIs(cmd.stop_arg, 0);
  }
  if (err != 0) return 3;
  if (cmd.convert_src == c::kTrigTimer) {
    unsigned arg = roundToUs(cmd.convert_arg);
    // The driver compares the argument, not the source, with TRIG_TIMER here,
    // so the limit only holds for a scan period of 16 ns.
    if (cmd.scan_begin_arg == c::kTrigTimer) {
      unsigned limit = UINT_MAX / cmd.scan_end_arg / kNsPerUs * kNsPerUs;
      arg = std::min(arg, limit);
    }
    err |= argIs(cmd.convert_arg, arg);
  }
  if (cmd.scan_begin_src == c::kTrigTimer) {
    unsigned arg = roundToUs(cmd.scan_begin_arg);
    if (cmd.convert_src == c::kTrigTimer) arg = std::max(arg, cmd.convert_arg * cmd.scan_end_arg);
    err |= argIs(cmd.scan_begin_arg, arg);
  }
  if (err != 0) return 4;
  if (s.consecutive && cmd.chanlist != nullptr) {
    for (unsigned k = 1; k < cmd.chanlist_len; ++k) {
      if ((cmd.chanlist[k] & 0xffff) != (cmd.chanlist[k - 1] & 0xffff) + 1) return 5;
    }
  }
  return 0;
}

// What comedi_command_test and comedi_command share: the log line
// ("<function> <subdevice> <scan period ns> <channels>"), the system call and
// the core's checks before the driver's. 0, or -1 with the error set.
int commandRequest(File *it, c::Cmd *cmd, const char *function, Subdevice *&s) {
  if (it == nullptr || cmd == nullptr) return fail(EINVAL);
  log(it, std::string(function) + " " + std::to_string(cmd->subdev) + " " +
              std::to_string(cmd->scan_begin_arg) + " " + std::to_string(cmd->chanlist_len));
  s = subdeviceOf(it, cmd->subdev);
  if (s == nullptr) return fail(EINVAL);
  systemCall(it, cmd);
  if (it->hardware->detached) return fail(ENODEV);
  if (failing(it, function)) return -1;
  if (!s->commands) return fail(EIO);
  return 0;
}

// The calls comedilib's device-file descriptor would reach in the C library.
template <class F>
F *libc(const char *name) {
  return reinterpret_cast<F *>(::dlsym(RTLD_DEFAULT, name));
}

#endif  // STANDIN_WITHOUT_COMMANDS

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
  it->syscalls = std::getenv("STANDIN_NO_SYSCALL") == nullptr;
  it->kernel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (it->kernel >= 0) files[it->kernel] = it;
  return it;
}

int comedi_close(c::Device *it) {
  std::lock_guard guard(lock);
  if (it == nullptr) return fail(kBadDevice);
  log(it, "comedi_close");
  for (Subdevice &s : it->hardware->subdevices) {
    if (s.lock == it) s.lock = nullptr;
    if (s.async.owner == it) s.async = {};  // closing the file cancels its command
  }
  bool fails = failing(it, "comedi_close");
  if (it->kernel >= 0) {
    files.erase(it->kernel);
    ::close(it->kernel);
  }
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

#ifndef STANDIN_WITHOUT_COMMANDS
int comedi_fileno(c::Device *it) {
  return it != nullptr ? it->kernel : fail(kBadDevice);
}

int comedi_get_subdevice_flags(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  unsigned flags = 0;
  if (s->commands) flags |= c::kSdfCmdRead | 0x1000;  // SDF_CMD as well, as drivers set it
  if (s->lsampl) flags |= c::kSdfLsampl;
  if (s->busy || s->async.owner != nullptr) flags |= c::kSdfBusy;
  if (s->async.running) flags |= c::kSdfRunning;
  return static_cast<int>(flags);
}

int comedi_get_buffer_size(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  return s->commands ? static_cast<int>(s->bufferBytes) : 0;
}

int comedi_get_max_buffer_size(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  return s->commands ? static_cast<int>(s->bufferMax) : 0;
}

// In whole pages; past the device's limit only its administrator may go.
int comedi_set_buffer_size(c::Device *it, unsigned int index, unsigned int len) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  log(it, "comedi_set_buffer_size " + std::to_string(index) + " " + std::to_string(len));
  if (it->hardware->detached) return fail(ENODEV);
  if (!s->commands) return fail(EINVAL);
  if (s->async.owner != nullptr && s->async.running) return fail(EBUSY);
  if (len > s->bufferMax) return fail(EPERM);
  if (len != 0) s->bufferBytes = (len + kPage - 1) / kPage * kPage;
  return static_cast<int>(s->bufferBytes);
}

int comedi_set_max_buffer_size(c::Device *it, unsigned int index, unsigned int max) {
  std::lock_guard guard(lock);
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(kInvalidSubdevice);
  if (max > s->bufferMax) return fail(EPERM);  // a program without CAP_SYS_ADMIN
  s->bufferMax = (max + kPage - 1) / kPage * kPage;
  return static_cast<int>(s->bufferMax);
}

int comedi_command_test(c::Device *it, c::Cmd *cmd) {
  std::lock_guard guard(lock);
  Subdevice *s = nullptr;
  if (commandRequest(it, cmd, "comedi_command_test", s) < 0) return -1;
  if (!validChanlist(*s, *cmd)) return fail(EINVAL);
  return testCommand(*s, *cmd);
}

// comedilib's: every source the subdevice takes, as cmdtest's first step leaves them.
int comedi_get_cmd_src_mask(c::Device *it, unsigned int index, c::Cmd *cmd) {
  *cmd = c::Cmd{};
  cmd->subdev = index;
  cmd->start_src = cmd->scan_begin_src = cmd->convert_src = cmd->scan_end_src = cmd->stop_src =
      c::kTrigAny;
  return comedi_command_test(it, cmd) < 0 ? -1 : 0;
}

// comedilib's: one conversion a scan where the driver follows, else every
// channel at once on the scan timer, else both timed; stopping after two
// scans where it counts; tested twice.
int comedi_get_cmd_generic_timed(c::Device *it, unsigned int index, c::Cmd *cmd,
                                 unsigned chanlist_len, unsigned scan_period_ns) {
  if (chanlist_len < 1) return fail(EINVAL);
  c::Cmd mask{};
  if (comedi_get_cmd_src_mask(it, index, &mask) < 0) return -1;
  *cmd = c::Cmd{};
  cmd->subdev = index;
  if ((mask.start_src & c::kTrigNow) == 0) return fail(0x1007);
  cmd->start_src = c::kTrigNow;
  const unsigned convertNs = (scan_period_ns + chanlist_len / 2) / chanlist_len;
  if ((mask.convert_src & c::kTrigTimer) != 0 && (mask.scan_begin_src & c::kTrigFollow) != 0) {
    cmd->convert_src = c::kTrigTimer;
    cmd->convert_arg = convertNs;
    cmd->scan_begin_src = c::kTrigFollow;
  } else if ((mask.convert_src & c::kTrigNow) != 0 && (mask.scan_begin_src & c::kTrigTimer) != 0) {
    cmd->convert_src = c::kTrigNow;
    cmd->scan_begin_src = c::kTrigTimer;
    cmd->scan_begin_arg = scan_period_ns;
  } else if ((mask.convert_src & c::kTrigTimer) != 0 &&
             (mask.scan_begin_src & c::kTrigTimer) != 0) {
    cmd->convert_src = c::kTrigTimer;
    cmd->convert_arg = convertNs;
    cmd->scan_begin_src = c::kTrigTimer;
    cmd->scan_begin_arg = scan_period_ns;
  } else {
    return fail(0x1007);
  }
  cmd->scan_end_src = c::kTrigCount;
  cmd->scan_end_arg = chanlist_len;
  if ((mask.stop_src & c::kTrigCount) != 0) {
    cmd->stop_src = c::kTrigCount;
    cmd->stop_arg = 2;
  } else if ((mask.stop_src & c::kTrigNone) != 0) {
    cmd->stop_src = c::kTrigNone;
  } else {
    return fail(0x1007);
  }
  cmd->chanlist_len = chanlist_len;
  int result = comedi_command_test(it, cmd);
  if (result == 3) result = comedi_command_test(it, cmd);
  return result == 0 || result == 4 ? 0 : -1;
}

// A command the driver would change is EAGAIN, the record as it changed it.
int comedi_command(c::Device *it, c::Cmd *cmd) {
  std::lock_guard guard(lock);
  Subdevice *s = nullptr;
  if (commandRequest(it, cmd, "comedi_command", s) < 0) return -1;
  if (s->lock != nullptr && s->lock != it) return fail(EACCES);
  if (s->busy || s->async.owner != nullptr) return fail(EBUSY);
  if (cmd->chanlist == nullptr || cmd->chanlist_len < 1 || !validChanlist(*s, *cmd)) {
    return fail(EINVAL);
  }
  c::Cmd tested = *cmd;
  if (testCommand(*s, tested) != 0) {
    *cmd = tested;
    return fail(EAGAIN);
  }
  Async &a = s->async;
  a = Async{};
  a.owner = it;
  a.running = true;
  a.cmd = *cmd;
  a.chanlist.assign(cmd->chanlist, cmd->chanlist + cmd->chanlist_len);
  a.convertNs = cmd->convert_src == c::kTrigTimer ? cmd->convert_arg : 0;
  a.scanNs = cmd->scan_begin_src == c::kTrigTimer ? cmd->scan_begin_arg
                                                  : uint64_t{cmd->convert_arg} * cmd->chanlist_len;
  a.start = Clock::now();
  auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  a.phaseUs = s->phaseUs.value_or(static_cast<uint64_t>(since.count())) % s->periodUs;
  a.cmd.chanlist = nullptr;
  return 0;
}

int comedi_cancel(c::Device *it, unsigned int index) {
  std::lock_guard guard(lock);
  log(it, "comedi_cancel " + std::to_string(index));
  Subdevice *s = subdeviceOf(it, index);
  if (s == nullptr) return fail(EINVAL);
  if (it->hardware->detached) return fail(ENODEV);
  if (s->async.owner == nullptr) return 0;
  if (s->async.owner != it) return fail(EBUSY);
  s->async = {};
  return 0;
}

// The device file as the comedi core serves it.
ssize_t read(int fd, void *buffer, size_t count) {
  std::unique_lock guard(lock);
  auto found = files.find(fd);
  if (found == files.end()) {
    guard.unlock();
    return libc<ssize_t(int, void *, size_t)>("read")(fd, buffer, count);
  }
  File &file = *found->second;
  for (;;) {
    if (file.hardware->detached) {
      errno = ENODEV;
      return -1;
    }
    Subdevice *s = readSubdevice(file);
    if (s == nullptr) {
      // Another file's command: not this one's to read; none at all: EINVAL,
      // as the kernel answers once a command has been read to its end.
      bool others = std::ranges::any_of(
          file.hardware->subdevices, [](const Subdevice &d) { return d.async.owner != nullptr; });
      errno = others ? EACCES : EINVAL;
      return -1;
    }
    const Clock::time_point now = Clock::now();
    const uint64_t there = availableBytes(*s, now);
    if (there > 0) {
      Async &a = s->async;
      const size_t give = static_cast<size_t>(std::min<uint64_t>(there, count));
      const size_t width = sampleBytes(*s);
      auto *out = static_cast<unsigned char *>(buffer);
      for (size_t b = 0; b < give;) {
        const uint64_t at = a.readBytes + b;
        const lsampl_t value = sampleAt(*s, at / width);
        unsigned char bytes[sizeof(lsampl_t)];
        if (width == sizeof(lsampl_t)) {
          std::memcpy(bytes, &value, width);
        } else {
          auto narrow = static_cast<c::sampl_t>(value);
          std::memcpy(bytes, &narrow, width);
        }
        for (size_t o = at % width; o < width && b < give; ++o) out[b++] = bytes[o];
      }
      a.readBytes += give;
      return static_cast<ssize_t>(give);
    }
    if (!s->async.running) {
      // Read to its end: the subdevice is free again.
      bool overflowed = s->async.overflowed;
      s->async = {};
      if (!overflowed) return 0;
      errno = EPIPE;
      return -1;
    }
    if (count == 0) return 0;
    if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
      errno = EAGAIN;
      return -1;
    }
    const Clock::time_point wake = nextScan(*s, now);
    guard.unlock();
    std::this_thread::sleep_until(wake);
    guard.lock();
  }
}

// Readable once there are bytes, or the command has ended (a read then says
// how); an unplugged device hangs up.
int poll(pollfd *fds, nfds_t count, int timeoutMs) {
  std::unique_lock guard(lock);
  bool ours = count > 0;
  for (nfds_t k = 0; k < count; ++k) ours = ours && files.contains(fds[k].fd);
  if (!ours) {
    guard.unlock();
    return libc<int(pollfd *, nfds_t, int)>("poll")(fds, count, timeoutMs);
  }
  const Clock::time_point deadline = timeoutMs < 0
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = deadline;
    int ready = 0;
    for (nfds_t k = 0; k < count; ++k) {
      File &file = *files[fds[k].fd];
      Subdevice *s = readSubdevice(file);
      fds[k].revents = 0;
      if (file.hardware->detached) {
        fds[k].revents = POLLERR | POLLHUP;
      } else if (s != nullptr && (availableBytes(*s, now) > 0 || !s->async.running)) {
        fds[k].revents = static_cast<short>(fds[k].events & POLLIN);
      } else if (s != nullptr) {
        wake = std::min(wake, nextScan(*s, now));
      }
      ready += fds[k].revents != 0;
    }
    if (ready > 0 || now >= deadline) return ready;
    guard.unlock();
    std::this_thread::sleep_until(wake);
    guard.lock();
  }
}

#endif  // STANDIN_WITHOUT_COMMANDS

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
