// SPDX-License-Identifier: LGPL-2.1-or-later
// Scans per second of zebADScan over the comedi backend against a plain
// comedilib loop running the same instruction list (every analog input the
// device has, up to 16), both through the same comedilib, in one run: many
// short rounds of each alternate, so that a change in the machine's load
// falls on both alike; the medians are compared, and so is the median of the
// rounds' own pairs.
//
// LIBRARY is the tests' stand-in comedilib (a device of 16 inputs unless
// STANDIN_SHAPE says otherwise) or libcomedi.so.0 itself, on a real device
// (--device, default /dev/comedi0). The stand-in makes one system call per
// instruction list, as comedilib does; with --in-memory it does not, which
// shows the backend's cost against the emulation alone. The library takes
// its lock only once the process has a second thread; --threaded starts an
// idle one first, as in a program that scans on one thread and writes on
// another.
//
// Usage: comedi_bench LIBRARY [--device PATH] [--in-memory] [--threaded] [rounds]
//                     [scans-per-round]
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comedi/comedi_api.h"
#include "zebud.h"

namespace {

namespace c = zebud::comedi;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxChannels = 16;
constexpr const char *kSixteenInputs =
    R"({"subdevices": [{"type": "ai", "channels": 16}, {"type": "ao", "channels": 4}]})";

template <class Body>
double scansPerSecond(long scans, Body &&body) {
  auto start = Clock::now();
  for (long k = 0; k < scans; ++k) body();
  std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(scans) / took.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY [--device PATH] [--in-memory] [--threaded] [rounds] "
                 "[scans-per-round]\n",
                 argv[0]);
    return 2;
  }
  const char *standin = argv[1];
  std::string devicePath = "/dev/comedi0";
  bool inMemory = false;
  bool threaded = false;
  std::vector<std::string> counts;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--device" && i + 1 < argc) {
      devicePath = argv[++i];
    } else if (arg == "--in-memory") {
      inMemory = true;
    } else if (arg == "--threaded") {
      threaded = true;
    } else {
      counts.push_back(arg);
    }
  }
  int rounds = !counts.empty() ? std::atoi(counts[0].c_str()) : 301;
  long scans = counts.size() > 1 ? std::atol(counts[1].c_str()) : 3000;
  if (inMemory) {
    ::setenv("STANDIN_NO_SYSCALL", "1", 1);
  } else {
    ::unsetenv("STANDIN_NO_SYSCALL");
  }
  ::unsetenv("STANDIN_LOG");
  ::unsetenv("STANDIN_FAIL");
  ::setenv("STANDIN_SHAPE", kSixteenInputs, 0);
  ::setenv("STANDIN_DEVICES", devicePath.c_str(), 0);
  ::unsetenv("ZEBUD_TRACE");
  ::setenv("ZEBUD_BACKEND", "comedi", 1);
  ::setenv("ZEBUD_COMEDI_LIBRARY", standin, 1);
  ::setenv("ZEBUD_COMEDI", devicePath.c_str(), 1);

  // The plain loop: comedilib's own calls, one instruction list per scan.
  void *lib = ::dlopen(standin, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", standin, ::dlerror());
    return 1;
  }
  auto open = reinterpret_cast<c::Fn::open *>(::dlsym(lib, "comedi_open"));
  auto find =
      reinterpret_cast<c::Fn::findSubdeviceByType *>(::dlsym(lib, "comedi_find_subdevice_by_type"));
  auto doInsnlist = reinterpret_cast<c::Fn::doInsnlist *>(::dlsym(lib, "comedi_do_insnlist"));
  auto channelsOf = reinterpret_cast<c::Fn::getNChannels *>(::dlsym(lib, "comedi_get_n_channels"));
  c::Device *device = open(devicePath.c_str());
  int ai = device ? find(device, c::kSubdAi, 0) : -1;
  if (ai < 0) {
    std::fprintf(stderr, "%s has no analog input\n", devicePath.c_str());
    return 1;
  }
  const unsigned kChannels =
      std::min(kMaxChannels, static_cast<unsigned>(channelsOf(device, static_cast<unsigned>(ai))));
  std::array<c::lsampl_t, kMaxChannels> raw{};
  std::array<c::Insn, kMaxChannels> insns{};
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    insns[ch] = c::Insn{c::kInsnRead,
                        1,
                        &raw[ch],
                        static_cast<unsigned>(ai),
                        c::chanspec(ch, 0, c::kArefGround),
                        {}};
  }
  c::InsnList list{kChannels, insns.data()};

  // The backend: the library as a program uses it.
  BoardConfigBlock block{};
  block.base = 0x280;
  BoardHandle handle = 0;
  if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK ||
      zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle) != ZEB_OK) {
    std::fprintf(stderr, "the comedi backend did not open the stand-in\n");
    return 1;
  }
  ADScanRecord scan{};
  scan.lowChannel = 0;
  scan.highChannel = static_cast<uint8_t>(kChannels - 1);
  std::array<int16_t, kMaxChannels> samples{};

  std::mutex idleMutex;
  std::condition_variable idleWake;
  bool done = false;
  std::thread idle;
  if (threaded) {
    idle = std::thread([&] {
      std::unique_lock lock(idleMutex);
      idleWake.wait(lock, [&] { return done; });
    });
  }

  int failures = 0;
  std::vector<double> plain, backend, paired;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(scansPerSecond(scans, [&] {
      if (doInsnlist(device, &list) != static_cast<int>(kChannels)) ++failures;
    }));
    backend.push_back(scansPerSecond(scans, [&] {
      if (zebADScan(handle, &scan, samples.data()) != ZEB_OK) ++failures;
    }));
    paired.push_back((plain.back() - backend.back()) / plain.back() * 100);
  }
  zebFree();
  if (idle.joinable()) {
    {
      std::lock_guard lock(idleMutex);
      done = true;
    }
    idleWake.notify_one();
    idle.join();
  }
  if (failures != 0) {
    std::fprintf(stderr, "%d scans failed\n", failures);
    return 1;
  }

  double p = median(plain);
  double b = median(backend);
  double overhead = (p - b) / p * 100;
  std::printf(
      "%u-channel scans per second on %s through %s, median of %d rounds of %ld scans, "
      "%s, %s:\n",
      kChannels, devicePath.c_str(), standin, rounds, scans,
      inMemory ? "stand-in in memory" : "one system call per list",  // (always, on a device)
      threaded ? "two threads (library locked)" : "one thread");
  std::printf("  plain comedi_do_insnlist loop  %12.0f\n", p);
  std::printf("  zebADScan, comedi backend      %12.0f\n", b);
  std::printf("  backend overhead               %11.1f %%  (%.0f ns a scan; limit 5 %%)\n",
              overhead, (1 / b - 1 / p) * 1e9);
  std::printf("  median of the rounds' pairs    %11.1f %%\n", median(paired));
  std::printf("  time a scan, zebADScan / plain %12.3f\n", p / b);
  return 0;  // a measurement; the figures are for the reader to judge
}
