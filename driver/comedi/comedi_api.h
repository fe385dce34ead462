// SPDX-License-Identifier: LGPL-2.1-or-later
// The part of comedilib's interface the comedi backend uses, declared here so
// the library builds without libcomedi-dev and loads libcomedi.so.0 only when
// the backend is chosen. The layouts and values are comedilib's binary
// interface; a test checks them against <comedilib.h> where it is installed.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace zebud::comedi {

struct Device;  // comedi_t: opaque
using lsampl_t = unsigned int;

struct Insn {  // comedi_insn
  unsigned int insn;
  unsigned int n;
  lsampl_t *data;
  unsigned int subdev;
  unsigned int chanspec;
  unsigned int unused[3];
};

struct InsnList {  // comedi_insnlist
  unsigned int n_insns;
  Insn *insns;
};

struct Range {  // comedi_range: what the raw values 0..maxdata span
  double min;
  double max;
  unsigned int unit;  // 0 volts, 1 milliamperes, 2 none
};

using sampl_t = unsigned short;

struct Cmd {  // comedi_cmd: an asynchronous command
  unsigned int subdev;
  unsigned int flags;
  unsigned int start_src;
  unsigned int start_arg;
  unsigned int scan_begin_src;
  unsigned int scan_begin_arg;
  unsigned int convert_src;
  unsigned int convert_arg;
  unsigned int scan_end_src;
  unsigned int scan_end_arg;
  unsigned int stop_src;
  unsigned int stop_arg;
  unsigned int *chanlist;
  unsigned int chanlist_len;
  sampl_t *data;
  unsigned int data_len;
};

// A command's trigger sources.
inline constexpr unsigned int kTrigNone = 0x1;
inline constexpr unsigned int kTrigNow = 0x2;
inline constexpr unsigned int kTrigFollow = 0x4;
inline constexpr unsigned int kTrigTimer = 0x10;
inline constexpr unsigned int kTrigCount = 0x20;
inline constexpr unsigned int kTrigAny = 0xffffffff;
// comedi_get_subdevice_flags
inline constexpr unsigned int kSdfBusy = 0x1;
inline constexpr unsigned int kSdfCmdRead = 0x8000;  // runs input commands
inline constexpr unsigned int kSdfRunning = 0x8000000;
inline constexpr unsigned int kSdfLsampl = 0x10000000;  // 32-bit samples, else 16

inline constexpr unsigned int kInsnMaskWrite = 0x8000000;
inline constexpr unsigned int kInsnMaskRead = 0x4000000;
inline constexpr unsigned int kInsnRead = 0 | kInsnMaskRead;
inline constexpr unsigned int kInsnWrite = 1 | kInsnMaskWrite;
inline constexpr unsigned int kArefGround = 0;
inline constexpr unsigned int kUnitVolt = 0;  // Range::unit

// comedi_subdevice_type
inline constexpr int kSubdAi = 1;
inline constexpr int kSubdAo = 2;
inline constexpr int kSubdDi = 3;
inline constexpr int kSubdDo = 4;
inline constexpr int kSubdDio = 5;
inline constexpr int kSubdMemory = 8;

// comedi_io_direction
inline constexpr unsigned int kInput = 0;
inline constexpr unsigned int kOutput = 1;

// CR_PACK: channel, range and analog reference in one chanspec.
constexpr unsigned int chanspec(unsigned int channel, unsigned int range, unsigned int aref) {
  return ((aref & 0x3) << 24) | ((range & 0xff) << 16) | channel;
}

// The function types, over the device, instruction-list and range types so
// that the header check can instantiate them with comedilib's own.
template <class DeviceT, class InsnListT, class RangeT>
struct Signatures {
  using open = DeviceT *(const char *filename);
  using close = int(DeviceT *it);
  using errnum = int();
  using strerror = const char *(int errnum);
  using findSubdeviceByType = int(DeviceT *it, int type, unsigned int start);
  using getNChannels = int(DeviceT *it, unsigned int subdevice);
  using getNRanges = int(DeviceT *it, unsigned int subdevice, unsigned int channel);
  using getMaxdata = lsampl_t(DeviceT *it, unsigned int subdevice, unsigned int channel);
  using getRange = RangeT *(DeviceT *it, unsigned int subdevice, unsigned int channel,
                            unsigned int range);
  using doInsnlist = int(DeviceT *it, InsnListT *list);
  using dataRead = int(DeviceT *it, unsigned int subdevice, unsigned int channel,
                       unsigned int range, unsigned int aref, lsampl_t *data);
  using dataWrite = int(DeviceT *it, unsigned int subdevice, unsigned int channel,
                        unsigned int range, unsigned int aref, lsampl_t data);
  using dioConfig = int(DeviceT *it, unsigned int subdevice, unsigned int channel,
                        unsigned int direction);
  using dioBitfield2 = int(DeviceT *it, unsigned int subdevice, unsigned int writeMask,
                           unsigned int *bits, unsigned int baseChannel);
};

using Fn = Signatures<Device, InsnList, Range>;

// The command functions, which streaming alone needs: a comedilib without
// them still scans.
template <class DeviceT, class CmdT>
struct StreamSignatures {
  using fileno = int(DeviceT *it);
  using getSubdeviceFlags = int(DeviceT *it, unsigned int subdevice);
  using getBufferSize = int(DeviceT *it, unsigned int subdevice);
  using getMaxBufferSize = int(DeviceT *it, unsigned int subdevice);
  using setBufferSize = int(DeviceT *it, unsigned int subdevice, unsigned int len);
  using getCmdSrcMask = int(DeviceT *dev, unsigned int subdevice, CmdT *cmd);
  using getCmdGenericTimed = int(DeviceT *dev, unsigned int subdevice, CmdT *cmd,
                                 unsigned chanlist_len, unsigned scan_period_ns);
  using cancel = int(DeviceT *it, unsigned int subdevice);
  using command = int(DeviceT *it, CmdT *cmd);
  using commandTest = int(DeviceT *it, CmdT *cmd);
};

using StreamFn = StreamSignatures<Device, Cmd>;

// The device file's own calls. The backend takes them from comedilib's
// handle, where the dynamic linker finds the C library's (comedilib links
// it), so that a stand-in for comedilib stands in for the device file too.
using ReadFn = ssize_t(int fd, void *buffer, size_t count);
using PollFn = int(pollfd *fds, nfds_t count, int timeoutMs);

// The loaded library: one pointer per function, resolved by name at zebInit.
struct Api {
  Fn::open *open = nullptr;
  Fn::close *close = nullptr;
  Fn::errnum *errnum = nullptr;
  Fn::strerror *strerror = nullptr;
  Fn::findSubdeviceByType *findSubdeviceByType = nullptr;
  Fn::getNChannels *getNChannels = nullptr;
  Fn::getNRanges *getNRanges = nullptr;
  Fn::getMaxdata *getMaxdata = nullptr;
  Fn::getRange *getRange = nullptr;
  Fn::doInsnlist *doInsnlist = nullptr;
  Fn::dataRead *dataRead = nullptr;
  Fn::dataWrite *dataWrite = nullptr;
  Fn::dioConfig *dioConfig = nullptr;
  Fn::dioBitfield2 *dioBitfield2 = nullptr;
  // Empty where comedilib lacks them (streaming is then unsupported).
  StreamFn::fileno *fileno = nullptr;
  StreamFn::getSubdeviceFlags *getSubdeviceFlags = nullptr;
  StreamFn::getBufferSize *getBufferSize = nullptr;
  StreamFn::getMaxBufferSize *getMaxBufferSize = nullptr;
  StreamFn::setBufferSize *setBufferSize = nullptr;
  StreamFn::getCmdSrcMask *getCmdSrcMask = nullptr;
  StreamFn::getCmdGenericTimed *getCmdGenericTimed = nullptr;
  StreamFn::cancel *cancel = nullptr;
  StreamFn::command *command = nullptr;
  StreamFn::commandTest *commandTest = nullptr;
  ReadFn *read = nullptr;
  PollFn *poll = nullptr;
};

// comedilib's name for each field of Api, in the order of the fields.
#define ZEBUD_COMEDI_FUNCTIONS(X)                       \
  X(open, comedi_open)                                  \
  X(close, comedi_close)                                \
  X(errnum, comedi_errno)                               \
  X(strerror, comedi_strerror)                          \
  X(findSubdeviceByType, comedi_find_subdevice_by_type) \
  X(getNChannels, comedi_get_n_channels)                \
  X(getNRanges, comedi_get_n_ranges)                    \
  X(getMaxdata, comedi_get_maxdata)                     \
  X(getRange, comedi_get_range)                         \
  X(doInsnlist, comedi_do_insnlist)                     \
  X(dataRead, comedi_data_read)                         \
  X(dataWrite, comedi_data_write)                       \
  X(dioConfig, comedi_dio_config)                       \
  X(dioBitfield2, comedi_dio_bitfield2)

// Those streaming needs, in the order of their fields.
#define ZEBUD_COMEDI_STREAM_FUNCTIONS(X)              \
  X(fileno, comedi_fileno)                            \
  X(getSubdeviceFlags, comedi_get_subdevice_flags)    \
  X(getBufferSize, comedi_get_buffer_size)            \
  X(getMaxBufferSize, comedi_get_max_buffer_size)     \
  X(setBufferSize, comedi_set_buffer_size)            \
  X(getCmdSrcMask, comedi_get_cmd_src_mask)           \
  X(getCmdGenericTimed, comedi_get_cmd_generic_timed) \
  X(cancel, comedi_cancel)                            \
  X(command, comedi_command)                          \
  X(commandTest, comedi_command_test)

}  // namespace zebud::comedi
