// SPDX-License-Identifier: GPL-2.0-or-later
// The stream benchmark's yardstick in the test machine: comedilib's own
// asynchronous command on the analog input, every channel of a scan at one
// timer tick (as the library asks), read() from the device file into one
// buffer and thrown away. No library, no conversion, no file: what the
// device and the kernel give a reader that does nothing else.
//   plain_command_reader DEVICE RATE CHANNELS SECONDS BUFFER_SCANS
// Reads for SECONDS of the computer's clock; an overrun (EPIPE) is counted,
// the command started again, as haldenrec does. Prints one JSON line:
//   {"rate": R, "scans": N, "overruns": K, "first_overrun_scan": S or null,
//    "seconds": WALL}
#include <comedilib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char *what) {
  std::fprintf(stderr, "plain_command_reader: %s: %s\n", what, comedi_strerror(comedi_errno()));
  return 1;
}

// The device's command for `channels` channels at about `periodNs` a scan,
// the scan's channels converted together where the driver lets them be.
bool prepare(comedi_t *device, unsigned subdevice, std::vector<unsigned> &chanlist,
             unsigned periodNs, comedi_cmd &cmd) {
  const auto channels = static_cast<unsigned>(chanlist.size());
  if (comedi_get_cmd_generic_timed(device, subdevice, &cmd, channels, periodNs) < 0) return false;
  cmd.convert_src = TRIG_NOW;
  cmd.convert_arg = 0;
  cmd.scan_begin_src = TRIG_TIMER;
  cmd.scan_begin_arg = periodNs;
  cmd.stop_src = TRIG_NONE;
  cmd.stop_arg = 0;
  cmd.scan_end_arg = channels;
  cmd.chanlist = chanlist.data();
  cmd.chanlist_len = channels;
  for (int pass = 0; pass < 4; ++pass) {
    const int result = comedi_command_test(device, &cmd);
    if (result == 0) return true;
    if (result != 3 && result != 4) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: plain_command_reader DEVICE RATE CHANNELS SECONDS BUFFER_SCANS\n");
    return 2;
  }
  const double rate = std::atof(argv[2]);
  const auto channels = static_cast<unsigned>(std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  const auto bufferScans = static_cast<unsigned>(std::atol(argv[5]));
  comedi_t *device = comedi_open(argv[1]);
  if (device == nullptr) return fail(argv[1]);
  const int subdevice = comedi_find_subdevice_by_type(device, COMEDI_SUBD_AI, 0);
  if (subdevice < 0) return fail("no analog input");
  std::vector<unsigned> chanlist(channels);
  for (unsigned c = 0; c < channels; ++c) chanlist[c] = CR_PACK(c, 0, AREF_GROUND);
  comedi_cmd cmd{};
  if (!prepare(device, static_cast<unsigned>(subdevice), chanlist,
               static_cast<unsigned>(1e9 / rate + 0.5), cmd)) {
    return fail("comedi_command_test");
  }
  const std::size_t scanBytes = channels * sizeof(sampl_t);
  if (comedi_set_buffer_size(device, static_cast<unsigned>(subdevice),
                             static_cast<unsigned>(bufferScans * scanBytes)) < 0) {
    return fail("comedi_set_buffer_size");
  }
  // As much as haldenrec asks for in one read: 8192 scans.
  std::vector<char> bytes(8192 * scanBytes);
  const comedi_cmd asked = cmd;
  if (comedi_command(device, &cmd) < 0) return fail("comedi_command");
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  unsigned long long total = 0;  // bytes read
  unsigned long long overruns = 0;
  long long firstOverrun = -1;
  const int fd = comedi_fileno(device);
  while (Clock::now() < end) {
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    if (got > 0) {
      total += static_cast<unsigned long long>(got);
    } else if (got < 0 && errno == EPIPE) {
      if (firstOverrun < 0) firstOverrun = static_cast<long long>(total / scanBytes);
      ++overruns;
      comedi_cancel(device, static_cast<unsigned>(subdevice));
      cmd = asked;
      if (comedi_command(device, &cmd) < 0) return fail("comedi_command again");
    } else if (got < 0 && errno != EINTR) {
      return fail("read");
    } else if (got == 0) {
      std::fprintf(stderr, "plain_command_reader: the device ended the command\n");
      return 1;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  comedi_cancel(device, static_cast<unsigned>(subdevice));
  comedi_close(device);
  char first[32] = "null";
  if (firstOverrun >= 0) std::snprintf(first, sizeof first, "%lld", firstOverrun);
  std::printf(
      "{\"rate\": %.3f, \"scans\": %llu, \"overruns\": %llu, \"first_overrun_scan\": %s, "
      "\"seconds\": %.3f}\n",
      1e9 / cmd.scan_begin_arg, total / scanBytes, overruns, first, wall);
  return 0;
}
