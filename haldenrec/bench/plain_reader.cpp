// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's yardstick: the board's stream read and thrown away, as
// fast as the library gives it, with nothing written. haldenrec's rate and
// processor time are measured against this one's.
//   haldenrec_plain_reader RATE HIGH_CHANNEL SECONDS [BUFFER_SCANS]
// Prints one JSON line: the device's rate, the scans read, the overruns and
// the scans read before the first (null: none), and the seconds it read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board.h"

int main(int argc, char *argv[]) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: haldenrec_plain_reader RATE HIGH_CHANNEL SECONDS [BUFFER_SCANS]\n");
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const int high = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  halden::BoardState board;
  halden::setUpRecords(board);
  if (halden::initLibrary() != 0 || halden::openBoard(board) != 0) return 1;
  ZebStream stream{};
  stream.size = sizeof stream;
  stream.highChannel = static_cast<std::uint8_t>(high);
  stream.scansPerSecond = rate;
  if (argc == 5) stream.bufferScans = static_cast<std::uint32_t>(std::atol(argv[4]));
  const ZebStream asked = stream;
  if (zebADStreamStart(board.handle, &stream) != ZEB_OK) return 1;
  const auto start = std::chrono::steady_clock::now();
  const auto total = static_cast<unsigned long long>(seconds * stream.scansPerSecond);
  std::vector<std::int16_t> samples(8192 * static_cast<std::size_t>(high + 1));
  unsigned long long scans = 0;
  unsigned long long overruns = 0;
  long long firstOverrun = -1;
  while (scans < total) {
    std::uint32_t got = 0;
    const int status = zebADStreamRead(board.handle, samples.data(), 8192, &got, 100);
    scans += got;
    if (status == ZEB_ERR_OVERRUN) {
      if (firstOverrun < 0) firstOverrun = static_cast<long long>(scans);
      ++overruns;
      ZebStream again = asked;
      zebADStreamStart(board.handle, &again);
    } else if (status != ZEB_OK) {
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  zebADStreamStop(board.handle);
  halden::closeLibrary();
  char first[32] = "null";
  if (firstOverrun >= 0) std::snprintf(first, sizeof first, "%lld", firstOverrun);
  std::printf(
      "{\"rate\": %.3f, \"scans\": %llu, \"overruns\": %llu, \"first_overrun_scan\": %s, "
      "\"seconds\": %.3f}\n",
      stream.scansPerSecond, scans, overruns, first, wall);
  return 0;
}
