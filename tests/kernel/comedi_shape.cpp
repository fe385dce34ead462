// SPDX-License-Identifier: GPL-2.0-or-later
// Describes a comedi device as comedilib shows it, in a fixed text: its
// subdevices, channels, maxdata and ranges, then how it answers reads,
// writes, instruction lists, locks and bad arguments. The library is loaded
// by name, so the same description is made of the kernel's comedi_test
// through Debian's libcomedi0 (in the test machine) and of the tests'
// stand-in comedilib (on the host); the two must be the same text.
//
// Usage: comedi_shape LIBRARY DEVICE
// Writes to the device's outputs. Errors that comedilib raises itself (its
// own codes from 0x1000) are shown as "comedilib", since they are its
// internal detail; errors from the system are shown by name.
#include <comedilib.h>
#include <dlfcn.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every comedilib function the program calls, listed once: SHAPE_FIELD turns the list into Api's
// pointers and SHAPE_RESOLVE into their dlsym lookups in main. A function added here is both
// declared and resolved, and main stops with an error if the library lacks it.
#define SHAPE_FUNCTIONS(X)                                                                         \
  X(comedi_open)                                                                                   \
  X(comedi_close)                                                                                  \
  X(comedi_errno)                                                                                  \
  X(comedi_get_board_name)                                                                         \
  X(comedi_get_driver_name)                                                                        \
  X(comedi_get_n_subdevices) X(comedi_get_subdevice_type) X(comedi_find_subdevice_by_type)         \
      X(comedi_get_n_channels) X(comedi_get_maxdata) X(comedi_get_n_ranges) X(comedi_get_range)    \
          X(comedi_data_read) X(comedi_data_write) X(comedi_do_insnlist) X(comedi_lock)            \
              X(comedi_unlock) X(comedi_dio_config) X(comedi_dio_bitfield2)                        \
                  X(comedi_get_subdevice_flags) X(comedi_get_buffer_size)                          \
                      X(comedi_get_max_buffer_size) X(comedi_get_cmd_src_mask)                     \
                          X(comedi_get_cmd_generic_timed) X(comedi_command_test) X(comedi_command) \
                              X(comedi_cancel) X(comedi_fileno)

// Each pointer takes its type from comedilib.h's own declaration through decltype, so every call
// through api is checked against the header's prototype. All of them start null until main
// resolves them.
struct Api {
#define SHAPE_FIELD(name) decltype(&::name) name = nullptr;
  SHAPE_FUNCTIONS(SHAPE_FIELD)
#undef SHAPE_FIELD
};
// The one table that every function below calls through; main fills it before any of them runs.
Api api;
// The device file's read(), found as the library finds it: the C library's
// through comedilib, the stand-in's own through the stand-in.
ssize_t (*readFile)(int, void *, size_t) = nullptr;

// Gives names to the errno values the description expects. Any other code of 0x1000 or more
// becomes comedilib, so the text does not depend on which internal code a library chose. The rest
// print as a number, e.g. 28 gives errno 28.
std::string errorName(int error) {
  switch (error) {
    case EINVAL:
      return "EINVAL";
    case EACCES:
      return "EACCES";
    case EBUSY:
      return "EBUSY";
    case ENODEV:
      return "ENODEV";
    case ENOENT:
      return "ENOENT";
    case EIO:
      return "EIO";
    case EAGAIN:
      return "EAGAIN";
    case EPIPE:
      return "EPIPE";
    default:
      return error >= 0x1000 ? "comedilib" : "errno " + std::to_string(error);
  }
}

// "= result", and the error where the call failed.
std::string outcome(int result) {
  // comedi_errno is read only for a negative result, right after the call whose value was passed
  // in, so no other library call comes between them: 1 gives "= 1", and -1 after EINVAL gives "=
  // -1 EINVAL".
  std::string text = "= " + std::to_string(result);
  if (result < 0) text += " " + errorName(api.comedi_errno());
  return text;
}

void line(const std::string &text) {
  std::printf("%s\n", text.c_str());
}

// A null range prints as none. %g keeps the bounds short, so a range of -10 to 10 in unit 0 prints
// as [-10,10 unit 0].
std::string rangeText(comedi_range *range) {
  if (range == nullptr) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "[%g,%g unit %u]", range->min, range->max, range->unit);
  return text;
}

void describe(comedi_t *it) {
  line(std::string("board ") + api.comedi_get_board_name(it) + ", driver " +
       api.comedi_get_driver_name(it));
  int subdevices = api.comedi_get_n_subdevices(it);
  line("subdevices " + std::to_string(subdevices));
  for (int s = 0; s < subdevices; ++s) {
    auto sub = static_cast<unsigned>(s);
    int channels = api.comedi_get_n_channels(it, sub);
    line("subdevice " + std::to_string(s) + ": type " +
         std::to_string(api.comedi_get_subdevice_type(it, sub)) + ", " + std::to_string(channels) +
         " channels");
    // Both loops run one step past their end, with channel equal to channels and range equal to
    // ranges. Each subdevice's line therefore also shows how the library answers an index just out
    // of bounds.
    for (int c = 0; c <= channels; ++c) {
      auto ch = static_cast<unsigned>(c);
      int ranges = api.comedi_get_n_ranges(it, sub, ch);
      std::string text = "  channel " + std::to_string(c) + ": maxdata " +
                         std::to_string(api.comedi_get_maxdata(it, sub, ch)) + ", ranges " +
                         std::to_string(ranges);
      for (int r = 0; r <= ranges; ++r) {
        text += " " + rangeText(api.comedi_get_range(it, sub, ch, static_cast<unsigned>(r)));
      }
      line(text);
    }
  }
  std::string found = "first of each type:";
  // Asks for the first subdevice of every type from COMEDI_SUBD_AI through COMEDI_SUBD_PWM, in
  // enum order, and prints whatever each lookup returns.
  for (int type = COMEDI_SUBD_AI; type <= COMEDI_SUBD_PWM; ++type) {
    found += " " + std::to_string(api.comedi_find_subdevice_by_type(it, type, 0));
  }
  line(found);
  // The subdevice index here is one past the last.
  line("past the last subdevice: channels " +
       std::to_string(api.comedi_get_n_channels(it, static_cast<unsigned>(subdevices))));
}

// Reads, writes and instruction lists on the first analog input and output.
void analog(comedi_t *it) {
  int ai = api.comedi_find_subdevice_by_type(it, COMEDI_SUBD_AI, 0);
  int ao = api.comedi_find_subdevice_by_type(it, COMEDI_SUBD_AO, 0);
  // Both an analog input and an output are needed, because writes are checked through reads;
  // without them the part is a single line.
  if (ai < 0 || ao < 0) {
    line("no analog input and output");
    return;
  }
  auto in = static_cast<unsigned>(ai), out = static_cast<unsigned>(ao);
  auto channels = static_cast<unsigned>(api.comedi_get_n_channels(it, in));
  auto outputs = static_cast<unsigned>(api.comedi_get_n_channels(it, out));
  // top is the output's maxdata on channel 0, its largest code. The patterns and the out-of-range
  // writes below are built from it.
  lsampl_t top = api.comedi_get_maxdata(it, out, 0);
  // lastRange is the index of the input's last range on channel 0; lastRange + 1 is later used as
  // a range that does not exist.
  auto lastRange = static_cast<unsigned>(api.comedi_get_n_ranges(it, in, 0) - 1);
  lsampl_t data = 0;
  std::string text = "inputs at start:";
  for (unsigned ch = 0; ch < channels; ++ch) {
    data = 0;
    int r = api.comedi_data_read(it, in, ch, 0, AREF_GROUND, &data);
    text += " " + (r == 1 ? std::to_string(data) : outcome(r));
  }
  line(text);
  // Eight codes cycled over the outputs by ch % 8, covering both ends, one past mid-scale and a
  // value reduced into range. With top 65535 these are 32768 and 40000; with top 4095 they are
  // 2048 and 40000 % 4096 = 3136.
  const lsampl_t pattern[] = {0, 1, 12345, top / 2 + 1, top, 40000 % (top + 1), 7, top - 1};
  text = "each output written, then each input read in ranges 0 and last:";
  for (unsigned ch = 0; ch < outputs; ++ch) {
    lsampl_t value = pattern[ch % 8];
    // A failed write only adds a marker, so the inputs are still read afterwards.
    if (api.comedi_data_write(it, out, ch, 0, AREF_GROUND, value) != 1) text += " write failed";
  }
  // Each input is read in range 0 and in the last range and printed as low/last, so the text shows
  // whether the range changes the code read.
  for (unsigned ch = 0; ch < channels; ++ch) {
    lsampl_t low = 0, last = 0;
    api.comedi_data_read(it, in, ch, 0, AREF_GROUND, &low);
    api.comedi_data_read(it, in, ch, lastRange, AREF_GROUND, &last);
    text += " " + std::to_string(low) + "/" + std::to_string(last);
  }
  line(text);
  text = "outputs read back:";
  for (unsigned ch = 0; ch < outputs; ++ch) {
    // The outputs are read through their own subdevice, which shows what each output reports
    // holding.
    int r = api.comedi_data_read(it, out, ch, 0, AREF_GROUND, &data);
    text += " " + (r == 1 ? std::to_string(data) : outcome(r));
  }
  line(text);

  // One past the largest code. The read after it shows what the output holds once the write has
  // been answered.
  line("write maxdata + 1 " + outcome(api.comedi_data_write(it, out, 0, 0, AREF_GROUND, top + 1)));
  api.comedi_data_read(it, out, 0, 0, AREF_GROUND, &data);
  line("  the output then holds " + std::to_string(data));
  // The range index is one past the input's last range.
  line("write in range " + std::to_string(lastRange + 1) + " " +
       outcome(api.comedi_data_write(it, out, 0, lastRange + 1, AREF_GROUND, 1)));
  line("read in range " + std::to_string(lastRange + 1) + " " +
       outcome(api.comedi_data_read(it, in, 0, lastRange + 1, AREF_GROUND, &data)));
  // The channel index equals the input's channel count, one past the last channel.
  line("read channel " + std::to_string(channels) + " " +
       outcome(api.comedi_data_read(it, in, channels, 0, AREF_GROUND, &data)));
  line("read subdevice 99 " + outcome(api.comedi_data_read(it, 99, 0, 0, AREF_GROUND, &data)));

  // A list whose last instruction fails: those before it have run.
  lsampl_t written = 100, readBack = 0, past = 0;
  // Instruction 0 writes written to output channel 2, instruction 1 reads input channel 2 into
  // readBack, and instruction 2 reads the input channel one past the last into past.
  std::vector<comedi_insn> insns(3);
  insns[0] = {INSN_WRITE, 1, &written, out, CR_PACK(2, 0, AREF_GROUND), {}};
  insns[1] = {INSN_READ, 1, &readBack, in, CR_PACK(2, 0, AREF_GROUND), {}};
  insns[2] = {INSN_READ, 1, &past, in, CR_PACK(channels, 0, AREF_GROUND), {}};
  // The list points into insns. Lowering n_insns below reruns the first entries without building
  // them again.
  comedi_insnlist list{3, insns.data()};
  std::string result = outcome(api.comedi_do_insnlist(it, &list));
  line("list of 3, the last past the channels " + result + ", the second read " +
       std::to_string(readBack));
  // With the failing read dropped and written set to 200, readBack shows whether this run wrote
  // and read anew.
  list.n_insns = 2;
  written = 200;
  result = outcome(api.comedi_do_insnlist(it, &list));
  line("list of 2 " + result + ", the second read " + std::to_string(readBack));
  // Only instruction 0 runs, now writing top + 1.
  written = top + 1;
  list.n_insns = 1;
  line("list writing maxdata + 1 " + outcome(api.comedi_do_insnlist(it, &list)));
  // Digital calls are made on the analog input, a subdevice of the wrong type.
  line("digital config on the analog input " +
       outcome(api.comedi_dio_config(it, in, 0, COMEDI_OUTPUT)));
  unsigned bits = 0;
  line("digital bits on the analog input " +
       outcome(api.comedi_dio_bitfield2(it, in, 0, &bits, 0)));
}

// Two opens of one device behave as two programs: a lock is the open file's.
void locks(comedi_t *it, const char *device) {
  int ai = api.comedi_find_subdevice_by_type(it, COMEDI_SUBD_AI, 0);
  if (ai < 0) return;
  auto in = static_cast<unsigned>(ai);
  // A second handle on the same device, standing for another program.
  comedi_t *other = api.comedi_open(device);
  lsampl_t data = 0;
  line("lock " + outcome(api.comedi_lock(it, in)));
  line("  the other program reads " +
       outcome(api.comedi_data_read(other, in, 0, 0, AREF_GROUND, &data)));
  line("  the other program locks " + outcome(api.comedi_lock(other, in)));
  line("  the other program unlocks " + outcome(api.comedi_unlock(other, in)));
  line("  the owner locks again " + outcome(api.comedi_lock(it, in)));
  line("  the owner reads " + outcome(api.comedi_data_read(it, in, 0, 0, AREF_GROUND, &data)));
  line("unlock " + outcome(api.comedi_unlock(it, in)));
  line("  the other program reads " +
       outcome(api.comedi_data_read(other, in, 0, 0, AREF_GROUND, &data)));
  line("lock, then close " + outcome(api.comedi_lock(it, in)));
  // third is opened while it still holds the lock. The lines after the close show whether closing
  // the locking handle freed the lock for other and third.
  comedi_t *third = api.comedi_open(device);
  // it is closed here, so locks must be the last use of main's handle.
  api.comedi_close(it);
  line("  the other program locks " + outcome(api.comedi_lock(other, in)));
  line("  a third reads " + outcome(api.comedi_data_read(third, in, 0, 0, AREF_GROUND, &data)));
  api.comedi_close(third);
  api.comedi_close(other);
}

// comedi_errno is each thread's own.
void threads(const char *device) {
  // threads opens a handle of its own, because locks has already closed main's.
  comedi_t *it = api.comedi_open(device);
  lsampl_t data = 0;
  api.comedi_data_write(it, 99, 0, 0, AREF_GROUND, 0);  // a comedilib error here
  int mine = api.comedi_errno();
  int theirs = 0;
  // The failing open in the thread sets that thread's error. join returns before theirs is read,
  // so theirs needs no lock.
  std::thread([&] {
    api.comedi_open("/dev/comedi-none");
    theirs = api.comedi_errno();
  }).join();
  // The last errorName reads this thread's error again, so the line shows whether the other
  // thread's failure replaced it.
  line("errors in two threads: " + errorName(mine) + " here, " + errorName(theirs) + " there, " +
       errorName(api.comedi_errno()) + " here after");
  api.comedi_data_read(it, 0, 0, 0, AREF_GROUND, &data);
  api.comedi_close(it);
}

}  // namespace

std::string commandText(const comedi_cmd &cmd) {
  char text[160];
  // %#x prints each trigger source in hex with a 0x prefix, but a source of zero as plain 0. Each
  // source is followed by its argument.
  std::snprintf(text, sizeof text, "start %#x/%u scan %#x/%u convert %#x/%u end %#x/%u stop %#x/%u",
                cmd.start_src, cmd.start_arg, cmd.scan_begin_src, cmd.scan_begin_arg,
                cmd.convert_src, cmd.convert_arg, cmd.scan_end_src, cmd.scan_end_arg, cmd.stop_src,
                cmd.stop_arg);
  return text;
}

// The analog input's asynchronous commands: what it takes, how its cmdtest
// answers and rounds, the buffer, and a counted command read to its end.
void commands(comedi_t *it) {
  int ai = api.comedi_find_subdevice_by_type(it, COMEDI_SUBD_AI, 0);
  if (ai < 0) return;
  auto in = static_cast<unsigned>(ai);
  const unsigned flags = static_cast<unsigned>(api.comedi_get_subdevice_flags(it, in));
  line(std::string("input commands: ") + ((flags & SDF_CMD_READ) != 0 ? "yes" : "no") +
       ", 32-bit samples: " + ((flags & SDF_LSAMPL) != 0 ? "yes" : "no") +
       ", busy: " + ((flags & SDF_BUSY) != 0 ? "yes" : "no"));
  line("buffer " + std::to_string(api.comedi_get_buffer_size(it, in)) + ", at most " +
       std::to_string(api.comedi_get_max_buffer_size(it, in)));
  comedi_cmd cmd{};
  // The source mask is written into cmd, and its return value goes through outcome.
  int sources = api.comedi_get_cmd_src_mask(it, in, &cmd);
  line("sources " + outcome(sources) + ": " + commandText(cmd));
  unsigned chanlist[8];
  for (unsigned ch = 0; ch < 8; ++ch) chanlist[ch] = CR_PACK(ch, 0, AREF_GROUND);
  // Pairs of channel count and scan period in ns for comedi_get_cmd_generic_timed.
  const std::pair<unsigned, unsigned> timed[] = {{1, 1000}, {8, 4000}, {8, 3333}, {8, 500}, {2, 7}};
  for (auto [count, ns] : timed) {
    // cmd is cleared before each call, so no field is left over from the previous answer.
    cmd = comedi_cmd{};
    int r = api.comedi_get_cmd_generic_timed(it, in, &cmd, count, ns);
    line("generic timed " + std::to_string(count) + " x " + std::to_string(ns) + " ns " +
         outcome(r) + ": " + commandText(cmd));
  }
  // Each test from a command the driver takes, spoilt one way.
  auto base = [&] {
    // Returns a fresh command on each call: start now, a timed scan every 4000 ns, 8 channels
    // converted back to back, and stop_src TRIG_NONE. Only the chanlist pointer is shared, not the
    // array behind it.
    comedi_cmd c{};
    c.subdev = in;
    c.start_src = TRIG_NOW;
    c.scan_begin_src = TRIG_TIMER;
    c.scan_begin_arg = 4000;
    c.convert_src = TRIG_NOW;
    c.scan_end_src = TRIG_COUNT;
    c.scan_end_arg = 8;
    c.stop_src = TRIG_NONE;
    c.chanlist = chanlist;
    c.chanlist_len = 8;
    return c;
  };
  struct Spoilt {
    const char *what;
    void (*spoil)(comedi_cmd &);
  };
  const Spoilt spoilt[] = {
      {"as it is", [](comedi_cmd &) {}},
      {"external start", [](comedi_cmd &c) { c.start_src = TRIG_EXT; }},
      {"two stop sources", [](comedi_cmd &c) { c.stop_src = TRIG_NONE | TRIG_COUNT; }},
      {"convert now, scan follows", [](comedi_cmd &c) { c.scan_begin_src = TRIG_FOLLOW; }},
      {"scan 500 ns", [](comedi_cmd &c) { c.scan_begin_arg = 500; }},
      {"scan 3333 ns", [](comedi_cmd &c) { c.scan_begin_arg = 3333; }},
      {"scan 4499 ns", [](comedi_cmd &c) { c.scan_begin_arg = 4499; }},
      {"scan end 7", [](comedi_cmd &c) { c.scan_end_arg = 7; }},
      {"conversions 700 ns apart",
       [](comedi_cmd &c) { c.convert_src = TRIG_TIMER, c.convert_arg = 700; }},
      {"channel 8", [](comedi_cmd &c) { c.chanlist[7] = CR_PACK(8, 0, AREF_GROUND); }},
  };
  for (const Spoilt &s : spoilt) {
    cmd = base();
    s.spoil(cmd);
    // command_test may change cmd's arguments. Because cmd is printed after the test, the line
    // shows how the test rounded or replaced them.
    int r = api.comedi_command_test(it, &cmd);
    line(std::string("test ") + s.what + " " + outcome(r) + ": " + commandText(cmd));
    // The channel 8 entry writes through the shared pointer into chanlist itself. Entry 7 is
    // therefore put back after every test, or each later command would keep channel 8.
    chanlist[7] = CR_PACK(7, 0, AREF_GROUND);
  }
  cmd = base();
  // The same period as the scan 4499 ns test, now given to comedi_command; the printed cmd shows
  // what the library left in it.
  cmd.scan_begin_arg = 4499;
  int changed = api.comedi_command(it, &cmd);
  line("command needing a change " + outcome(changed) + ": " + commandText(cmd));
  // Ten scans, read to the end of the command.
  cmd = base();
  // A counted stop: the command ends by itself after ten scans of 8 channels.
  cmd.stop_src = TRIG_COUNT;
  cmd.stop_arg = 10;
  int started = api.comedi_command(it, &cmd);
  line("command of ten scans " + outcome(started));
  const unsigned busy = static_cast<unsigned>(api.comedi_get_subdevice_flags(it, in));
  line(std::string("  busy: ") + ((busy & SDF_BUSY) != 0 ? "yes" : "no"));
  char buffer[4096];
  size_t total = 0;
  ssize_t got;
  // Reads the device file until read returns 0 or fails. total counts bytes, so it depends on the
  // sample width that the flags line reports.
  while ((got = readFile(api.comedi_fileno(it), buffer, sizeof buffer)) > 0)
    total += static_cast<size_t>(got);
  line("  read " + std::to_string(total) + " bytes, then " +
       (got == 0 ? std::string("the end") : "error " + errorName(errno)));
  // One more read after the end shows what read returns then.
  got = readFile(api.comedi_fileno(it), buffer, sizeof buffer);
  line("  again: " + std::to_string(got) + " " + errorName(errno));
  // The counted command has already been read to its end, so cancel is tried with nothing running.
  int cancelled = api.comedi_cancel(it, in);
  line("cancel with no command " + outcome(cancelled));
}

int main(int argc, char **argv) {
  // Exit code 2 means wrong arguments; 1 means a library, a function or a device that cannot be
  // loaded or opened.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY DEVICE\n", argv[0]);
    return 2;
  }
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here. RTLD_LOCAL keeps
  // its symbols out of the global lookup.
  void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
#define SHAPE_RESOLVE(name)                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name)); \
  if (api.name == nullptr) {                                                \
    std::fprintf(stderr, "%s has no %s\n", argv[1], #name);                 \
    return 1;                                                               \
  }
  SHAPE_FUNCTIONS(SHAPE_RESOLVE)
#undef SHAPE_RESOLVE
  readFile = reinterpret_cast<decltype(readFile)>(::dlsym(library, "read"));
  // The missing device is opened first, before any other call has touched the library's error
  // state.
  comedi_t *none = api.comedi_open("/dev/comedi-none");
  line(std::string("open a missing device: ") + (none ? "opened" : errorName(api.comedi_errno())));
  comedi_t *it = api.comedi_open(argv[2]);
  if (it == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[2], errorName(api.comedi_errno()).c_str());
    return 1;
  }
  // The order matters: locks closes it, so every part that uses it runs before locks, and threads
  // opens its own handle.
  describe(it);
  commands(it);
  analog(it);
  locks(it, argv[2]);
  threads(argv[2]);
  return 0;
}
