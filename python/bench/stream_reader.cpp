// SPDX-License-Identifier: LGPL-2.1-or-later
// The C side of the Python module's stream benchmark: a plain reader of
// zebADStreamRead into one buffer, as a C program records a stream. Streams
// channels 0..channels-1 at rate scans a second for the given seconds on the
// board at 0x280, then prints one line: scans read, wall seconds, processor
// seconds (user and system) of the stream alone, the device's rate, the reads made.
//
// Usage: zebud_stream_reader SECONDS RATE CHANNELS BLOCK-SCANS
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zebud.h"

namespace {

double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zebud_stream_reader SECONDS RATE CHANNELS BLOCK-SCANS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const double rate = std::atof(argv[2]);
  const int channels = std::atoi(argv[3]);
  const auto block = static_cast<std::uint32_t>(std::atol(argv[4]));
  if (zebInit(ZEB_VERSION_HALDEN) != ZEB_OK) return 1;
  BoardConfigBlock config{};
  config.base = 0x280;
  BoardHandle handle = 0;
  if (zebInitBoard(ZEB_BOARD_HALDEN, &config, &handle) != ZEB_OK) return 1;
  ZebStream stream{};
  stream.size = sizeof stream;
  stream.lowChannel = 0;
  stream.highChannel = static_cast<std::uint8_t>(channels - 1);
  stream.scansPerSecond = rate;
  if (zebADStreamStart(handle, &stream) != ZEB_OK) return 1;
  const auto want = static_cast<std::uint64_t>(seconds * stream.scansPerSecond);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(block) * channels);
  const double cpuStart = processorSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t scans = 0;
  std::uint64_t reads = 0;
  int status = ZEB_OK;
  while (scans < want && status == ZEB_OK) {
    std::uint32_t read = 0;
    status = zebADStreamRead(handle, samples.data(), block, &read, 1000) & 0xFF;
    scans += read;
    ++reads;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = processorSeconds() - cpuStart;
  zebADStreamStop(handle);
  zebFree();
  std::printf("%llu %.6f %.6f %.3f %llu\n", static_cast<unsigned long long>(scans), wall, cpu,
              stream.scansPerSecond, static_cast<unsigned long long>(reads));
  return status == ZEB_OK ? 0 : 1;
}
