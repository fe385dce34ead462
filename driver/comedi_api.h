// SPDX-License-Identifier: LGPL-2.1-or-later
// The part of comedilib's interface the comedi backend uses, declared here so
// the library builds without libcomedi-dev and loads libcomedi.so.0 only when
// the backend is chosen. The layouts and values are comedilib's binary
// interface; a test checks them against <comedilib.h> where it is installed.
#pragma once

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

}  // namespace zebud::comedi
