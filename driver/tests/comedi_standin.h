// SPDX-License-Identifier: LGPL-2.1-or-later
// For tests in a process that loads the stand-in comedilib (comedi_standin.cpp):
// the world outside the program (input signals, what outputs drive, another
// program's lock or command, an unplugged device) and the device layouts
// the tests use.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace standin {

// Device layouts for STANDIN_SHAPE. Without one the stand-in is a comedi_test device.
// The Halden board's own layout: 16 analog inputs, of which 0-3 read back the
// 4 outputs, and an 8255 as subdevice 2.
inline constexpr const char *kHaldenLike = R"({"subdevices": [
  {"type": "ai", "channels": 16, "reads": 1},
  {"type": "ao", "channels": 4},
  {"type": "dio", "channels": 24, "groups": [8, 8, 4, 4]}]})";

// The stand-in's controls, found in the copy of the stand-in the backend
// loads (the same file is loaded once per process).
class Controls {
 public:
  explicit Controls(const char *path) : library_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (library_ == nullptr) throw std::runtime_error(::dlerror());
    reset_ = find<void()>("standin_reset");
    set_ = find<int(const char *, unsigned, unsigned, unsigned)>("standin_set");
    get_ = find<long(const char *, unsigned, unsigned)>("standin_get");
    direction_ = find<int(const char *, unsigned, unsigned)>("standin_direction");
    unplug_ = find<int(const char *, int)>("standin_unplug");
    busy_ = find<int(const char *, unsigned, int)>("standin_busy");
    open_ = find<void *(const char *)>("comedi_open");
    lock_ = find<int(void *, unsigned)>("comedi_lock");
    close_ = find<int(void *)>("comedi_close");
    errno_ = find<int()>("comedi_errno");
    reset_();
  }
  ~Controls() {
    otherCloses();
    ::dlclose(library_);
  }
  Controls(const Controls &) = delete;
  Controls &operator=(const Controls &) = delete;

  // Forgets every device: the next open builds it from the environment.
  void reset() { reset_(); }
  // The outside signal on an input channel (an analog raw value, a digital level).
  bool set(const std::string &device, unsigned subdevice, unsigned channel, unsigned value) {
    return set_(device.c_str(), subdevice, channel, value) == 0;
  }
  // What an output holds (a digital line: its latch), -1 where there is no such channel.
  long get(const std::string &device, unsigned subdevice, unsigned channel) {
    return get_(device.c_str(), subdevice, channel);
  }
  // 0 input, 1 output, -1 no such digital I/O line.
  int direction(const std::string &device, unsigned subdevice, unsigned channel) {
    return direction_(device.c_str(), subdevice, channel);
  }
  // Eight digital lines from `first` at once, bit 0 the first.
  void setByte(const std::string &device, unsigned subdevice, unsigned first, uint8_t levels) {
    for (unsigned bit = 0; bit < 8; ++bit)
      set(device, subdevice, first + bit, (levels >> bit) & 1u);
  }
  int latchByte(const std::string &device, unsigned subdevice, unsigned first) {
    int byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      long line = get(device, subdevice, first + bit);
      if (line < 0) return -1;
      byte |= static_cast<int>(line & 1) << bit;
    }
    return byte;
  }
  bool unplug(const std::string &device, bool unplugged) {
    return unplug_(device.c_str(), unplugged ? 1 : 0) == 0;
  }
  // Another program's command running on the subdevice (or no longer).
  bool busy(const std::string &device, unsigned subdevice, bool busy) {
    return busy_(device.c_str(), subdevice, busy ? 1 : 0) == 0;
  }
  // Another program opens the device (once) and takes comedi_lock of a
  // subdevice: 0, or comedilib's error.
  int otherLocks(const std::string &device, unsigned subdevice) {
    if (other_ == nullptr) other_ = open_(device.c_str());
    if (other_ == nullptr) return errno_();
    return lock_(other_, subdevice) == 0 ? 0 : errno_();
  }
  // ... and closes it, which ends its locks.
  void otherCloses() {
    if (other_ != nullptr) close_(other_);
    other_ = nullptr;
  }

 private:
  template <class F>
  F *find(const char *name) {
    auto *f = reinterpret_cast<F *>(::dlsym(library_, name));
    if (f == nullptr) throw std::runtime_error(std::string("the stand-in has no ") + name);
    return f;
  }

  void *library_;
  void (*reset_)();
  int (*set_)(const char *, unsigned, unsigned, unsigned);
  long (*get_)(const char *, unsigned, unsigned);
  int (*direction_)(const char *, unsigned, unsigned);
  int (*unplug_)(const char *, int);
  int (*busy_)(const char *, unsigned, int);
  void *(*open_)(const char *);
  int (*lock_)(void *, unsigned);
  int (*close_)(void *);
  int (*errno_)();
  void *other_ = nullptr;
};

}  // namespace standin
