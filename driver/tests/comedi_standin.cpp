// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for libcomedi.so.0, loaded by the comedi backend in the tests.
// It behaves like a device of the kernel's comedi_test kind, and is set up
// through the environment when a device is opened:
//   STANDIN_DEVICES      device paths that exist (default /dev/comedi0)
//   STANDIN_AI_CHANNELS  analog inputs (16), STANDIN_AI_MAXDATA (65535), STANDIN_AI_RANGES (2)
//   STANDIN_AI_VALUES    raw values of the inputs after the loop-back ones
//                        (default: a ramp, 0 on channel 0 to maxdata on the last)
//   STANDIN_AO_CHANNELS  analog outputs (4; 0: none), STANDIN_AO_MAXDATA (65535);
//                        input c reads back output c
//   STANDIN_DIO          "8255" (24 channels, 0-7 wired to 8-15), "separate"
//                        (DI and DO of 8 channels, DO wired to DI) or "none"
//   STANDIN_MEMORY       a file holding the memory subdevice's bytes, one a
//                        channel, written back at close (default: no memory)
//   STANDIN_FAIL         a function that fails with EIO
//   STANDIN_LOG          a file to which every call appends one line
//   STANDIN_NO_SYSCALL   when set, instruction lists stay in memory: see below
// comedilib hands each instruction list to the kernel in one ioctl on the
// device file. The stand-in makes one system call per list too (an ioctl on
// /dev/null, which the kernel refuses at once), so that a program's cost per
// list is measured against a realistic floor.
// Subdevices are numbered in that order, skipping the absent ones.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "comedi_api.h"

using zebud::comedi::Insn;
using zebud::comedi::InsnList;
using zebud::comedi::lsampl_t;
namespace c = zebud::comedi;

struct zebud::comedi::Device {
  struct Subdevice {
    int type;
    unsigned channels;
    lsampl_t maxdata;
    std::vector<lsampl_t> values;      // what an input reads, what an output holds
    std::vector<unsigned> directions;  // digital I/O only
  };
  std::vector<Subdevice> subdevices;
  int ai = -1, ao = -1, di = -1, out = -1, dio = -1, memory = -1;
  unsigned aiRanges = 2;
  std::string memoryFile;
  std::string logFile;  // read once at open: a scan must stay cheap
  std::string failing;
  int kernel = -1;  // /dev/null, standing for the device file
};

namespace {

int lastError = 0;

// The request number of comedi's COMEDI_INSNLIST: _IOR('d', 11, struct comedi_insnlist).
const unsigned long kInsnlistRequest = _IOR('d', 11, InsnList);

std::string setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

unsigned number(const char *name, unsigned fallback) {
  const char *value = std::getenv(name);
  return value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 0)) : fallback;
}

bool logging(const c::Device *it) {
  return it != nullptr && !it->logFile.empty();
}

void log(const c::Device *it, const std::string &line) {
  if (logging(it)) std::ofstream(it->logFile, std::ios::app) << line << '\n';
}

// True when this call is the one told to fail.
bool failing(const c::Device *it, const char *function) {
  if (it == nullptr || it->failing != function) return false;
  lastError = EIO;
  return true;
}

int fail(int error) {
  lastError = error;
  return -1;
}

c::Device::Subdevice *subdevice(c::Device *it, unsigned index) {
  if (it == nullptr || index >= it->subdevices.size()) return nullptr;
  return &it->subdevices[index];
}

int add(c::Device &device, c::Device::Subdevice subdevice) {
  device.subdevices.push_back(std::move(subdevice));
  return static_cast<int>(device.subdevices.size() - 1);
}

std::vector<lsampl_t> list(const std::string &text) {
  std::vector<lsampl_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::strtoul(item.c_str(), nullptr, 0));
  return values;
}

// What a channel reads: an analog input looped back from its output, a
// digital input from the output wired to it, else its own value.
lsampl_t readChannel(c::Device &it, unsigned index, unsigned ch) {
  c::Device::Subdevice &s = it.subdevices[index];
  if (static_cast<int>(index) == it.ai && it.ao >= 0 && ch < it.subdevices[it.ao].channels) {
    const c::Device::Subdevice &ao = it.subdevices[it.ao];
    return static_cast<lsampl_t>((uint64_t{ao.values[ch]} * s.maxdata + ao.maxdata / 2) /
                                 ao.maxdata);
  }
  if (static_cast<int>(index) == it.dio && ch < 16 && s.directions[ch] == c::kInput) {
    unsigned wired = ch ^ 8u;
    return s.directions[wired] == c::kOutput ? s.values[wired] : 0;
  }
  if (static_cast<int>(index) == it.di) return it.subdevices[it.out].values[ch];
  return s.values[ch];
}

bool writable(const c::Device &it, unsigned index, unsigned ch) {
  const c::Device::Subdevice &s = it.subdevices[index];
  if (static_cast<int>(index) == it.dio) return s.directions[ch] == c::kOutput;
  return s.type == c::kSubdAo || s.type == c::kSubdDo || s.type == c::kSubdMemory;
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

extern "C" {

c::Device *comedi_open(const char *filename) {
  if (const char *file = std::getenv("STANDIN_LOG")) {
    std::ofstream(file, std::ios::app) << "comedi_open " << filename << '\n';
  }
  if (setting("STANDIN_FAIL", "") == "comedi_open") {
    lastError = EIO;
    return nullptr;
  }
  std::vector<std::string> devices;
  std::stringstream in(setting("STANDIN_DEVICES", "/dev/comedi0"));
  bool exists = false;
  for (std::string path; std::getline(in, path, ',');) exists = exists || path == filename;
  if (!exists) {
    lastError = ENOENT;
    return nullptr;
  }
  auto *it = new c::Device;
  it->logFile = setting("STANDIN_LOG", "");
  it->failing = setting("STANDIN_FAIL", "");
  if (std::getenv("STANDIN_NO_SYSCALL") == nullptr)
    it->kernel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  unsigned aiChannels = number("STANDIN_AI_CHANNELS", 16);
  lsampl_t aiMax = number("STANDIN_AI_MAXDATA", 65535);
  unsigned aoChannels = number("STANDIN_AO_CHANNELS", 4);
  it->aiRanges = number("STANDIN_AI_RANGES", 2);
  if (aiChannels > 0) {
    std::vector<lsampl_t> values(aiChannels);
    for (unsigned ch = 0; ch < aiChannels; ++ch) {
      values[ch] =
          aiChannels > 1 ? static_cast<lsampl_t>(uint64_t{ch} * aiMax / (aiChannels - 1)) : 0;
    }
    std::vector<lsampl_t> given = list(setting("STANDIN_AI_VALUES", ""));
    for (size_t k = 0; k < given.size() && aoChannels + k < aiChannels; ++k) {
      values[aoChannels + k] = given[k];
    }
    it->ai = add(*it, {c::kSubdAi, aiChannels, aiMax, values, {}});
  }
  if (aoChannels > 0) {
    lsampl_t aoMax = number("STANDIN_AO_MAXDATA", 65535);
    it->ao = add(*it, {c::kSubdAo, aoChannels, aoMax, std::vector<lsampl_t>(aoChannels, 0), {}});
  }
  std::string dio = setting("STANDIN_DIO", "8255");
  if (dio == "8255") {
    // Like a real 8255 after reset: every line an input.
    it->dio = add(*it, {c::kSubdDio, 24, 1, std::vector<lsampl_t>(24, 0),
                        std::vector<unsigned>(24, c::kInput)});
  } else if (dio == "separate") {
    it->di = add(*it, {c::kSubdDi, 8, 1, std::vector<lsampl_t>(8, 0), {}});
    it->out = add(*it, {c::kSubdDo, 8, 1, std::vector<lsampl_t>(8, 0), {}});
  }
  it->memoryFile = setting("STANDIN_MEMORY", "");
  if (!it->memoryFile.empty()) {
    std::ifstream file(it->memoryFile, std::ios::binary);
    std::vector<lsampl_t> bytes;
    for (auto b = std::istreambuf_iterator<char>(file); b != std::istreambuf_iterator<char>();
         ++b) {
      bytes.push_back(static_cast<unsigned char>(*b));
    }
    auto size = static_cast<unsigned>(bytes.size());
    it->memory = add(*it, {c::kSubdMemory, size, 255, std::move(bytes), {}});
  }
  return it;
}

int comedi_close(c::Device *it) {
  if (it == nullptr) return fail(EINVAL);
  log(it, "comedi_close");
  if (it->memory >= 0) {
    std::ofstream file(it->memoryFile, std::ios::binary | std::ios::trunc);
    for (lsampl_t b : it->subdevices[it->memory].values) file.put(static_cast<char>(b));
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
  return std::strerror(errnum);
}

int comedi_find_subdevice_by_type(c::Device *it, int type, unsigned int start) {
  if (failing(it, "comedi_find_subdevice_by_type")) return -1;
  for (unsigned index = start; index < it->subdevices.size(); ++index) {
    if (it->subdevices[index].type == type) return static_cast<int>(index);
  }
  return fail(ENODEV);
}

int comedi_get_n_channels(c::Device *it, unsigned int index) {
  c::Device::Subdevice *s = subdevice(it, index);
  if (s == nullptr) return fail(EINVAL);
  if (failing(it, "comedi_get_n_channels")) return -1;
  return static_cast<int>(s->channels);
}

int comedi_get_n_ranges(c::Device *it, unsigned int index, unsigned int) {
  c::Device::Subdevice *s = subdevice(it, index);
  if (s == nullptr) return fail(EINVAL);
  if (failing(it, "comedi_get_n_ranges")) return -1;
  return s->type == c::kSubdAi ? static_cast<int>(it->aiRanges) : 1;
}

lsampl_t comedi_get_maxdata(c::Device *it, unsigned int index, unsigned int ch) {
  c::Device::Subdevice *s = subdevice(it, index);
  if (s == nullptr || ch >= s->channels || failing(it, "comedi_get_maxdata")) return 0;
  return s->maxdata;
}

// Each instruction is logged as r<subdevice>:<channel>:<range> for a read
// and w<subdevice>:<channel>:<range>=<value> for a write.
int comedi_do_insnlist(c::Device *it, InsnList *il) {
  std::string line = "comedi_do_insnlist";
  if (it != nullptr && it->kernel >= 0) {
    [[maybe_unused]] int refused = ::ioctl(it->kernel, kInsnlistRequest, il);
  }
  int done = 0;
  for (unsigned k = 0; k < il->n_insns; ++k) {
    const Insn &insn = il->insns[k];
    unsigned ch = insn.chanspec & 0xffff;
    unsigned range = (insn.chanspec >> 16) & 0xff;
    c::Device::Subdevice *s = subdevice(it, insn.subdev);
    bool known = insn.insn == c::kInsnRead || insn.insn == c::kInsnWrite;
    if (!known || s == nullptr || ch >= s->channels || insn.n != 1 ||
        (insn.insn == c::kInsnWrite && !writable(*it, insn.subdev, ch))) {
      lastError = EINVAL;
      break;
    }
    bool reading = insn.insn == c::kInsnRead;
    if (reading) {
      insn.data[0] = readChannel(*it, insn.subdev, ch);
    } else {
      s->values[ch] = insn.data[0] > s->maxdata ? s->maxdata : insn.data[0];
    }
    if (logging(it)) {
      line += (reading ? " r" : " w") + std::to_string(insn.subdev) + ":" + std::to_string(ch) +
              ":" + std::to_string(range);
      if (!reading) line += "=" + std::to_string(insn.data[0]);
    }
    ++done;
  }
  log(it, line);
  if (failing(it, "comedi_do_insnlist")) return -1;
  return done == 0 && il->n_insns > 0 ? -1 : done;
}

int comedi_data_read(c::Device *it, unsigned int index, unsigned int ch, unsigned int range,
                     unsigned int, lsampl_t *data) {
  log(it, "comedi_data_read " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(range));
  c::Device::Subdevice *s = subdevice(it, index);
  if (failing(it, "comedi_data_read")) return -1;
  if (s == nullptr || ch >= s->channels) return fail(EINVAL);
  *data = readChannel(*it, index, ch);
  return 1;
}

int comedi_data_write(c::Device *it, unsigned int index, unsigned int ch, unsigned int range,
                      unsigned int, lsampl_t data) {
  log(it, "comedi_data_write " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(range) + " " + std::to_string(data));
  c::Device::Subdevice *s = subdevice(it, index);
  if (failing(it, "comedi_data_write")) return -1;
  if (s == nullptr || ch >= s->channels || !writable(*it, index, ch)) return fail(EINVAL);
  s->values[ch] = data > s->maxdata ? s->maxdata : data;
  return 1;
}

int comedi_dio_config(c::Device *it, unsigned int index, unsigned int ch, unsigned int direction) {
  log(it, "comedi_dio_config " + std::to_string(index) + " " + std::to_string(ch) + " " +
              std::to_string(direction));
  c::Device::Subdevice *s = subdevice(it, index);
  if (failing(it, "comedi_dio_config")) return -1;
  if (s == nullptr || s->type != c::kSubdDio || ch >= s->channels || direction > c::kOutput) {
    return fail(EINVAL);
  }
  s->directions[ch] = direction;
  return 0;
}

int comedi_dio_bitfield2(c::Device *it, unsigned int index, unsigned int writeMask,
                         unsigned int *bits, unsigned int base) {
  log(it, "comedi_dio_bitfield2 " + std::to_string(index) + " " + hex(writeMask) + " " +
              hex(*bits) + " " + std::to_string(base));
  c::Device::Subdevice *s = subdevice(it, index);
  if (failing(it, "comedi_dio_bitfield2")) return -1;
  bool digital =
      s != nullptr && (s->type == c::kSubdDio || s->type == c::kSubdDi || s->type == c::kSubdDo);
  if (!digital || base >= s->channels) return fail(EINVAL);
  unsigned read = 0;
  for (unsigned bit = 0; bit < 32 && base + bit < s->channels; ++bit) {
    unsigned ch = base + bit;
    if (((writeMask >> bit) & 1u) != 0 && writable(*it, index, ch)) {
      s->values[ch] = (*bits >> bit) & 1u;
    }
    read |= (readChannel(*it, index, ch) & 1u) << bit;
  }
  *bits = read;
  return 0;
}

}  // extern "C"
