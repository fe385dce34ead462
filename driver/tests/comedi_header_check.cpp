// SPDX-License-Identifier: LGPL-2.1-or-later
// Built only where libcomedi-dev is installed: the backend's own declarations
// of comedilib's interface must agree with comedilib's header, or this file
// does not compile.
#include <comedilib.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <type_traits>

#include "comedi/comedi_api.h"

namespace {

namespace c = zebud::comedi;
using Real = c::Signatures<comedi_t, comedi_insnlist, comedi_range>;
using RealStream = c::StreamSignatures<comedi_t, comedi_cmd>;

// Both the size and each field's offset are compared, because equal sizes alone would still pass a
// struct whose fields were reordered; any mismatch stops the build.
static_assert(std::is_same_v<c::lsampl_t, lsampl_t>);
static_assert(sizeof(c::Insn) == sizeof(comedi_insn));
static_assert(offsetof(c::Insn, insn) == offsetof(comedi_insn, insn));
static_assert(offsetof(c::Insn, n) == offsetof(comedi_insn, n));
static_assert(offsetof(c::Insn, data) == offsetof(comedi_insn, data));
static_assert(offsetof(c::Insn, subdev) == offsetof(comedi_insn, subdev));
static_assert(offsetof(c::Insn, chanspec) == offsetof(comedi_insn, chanspec));
static_assert(sizeof(c::InsnList) == sizeof(comedi_insnlist));
static_assert(offsetof(c::InsnList, n_insns) == offsetof(comedi_insnlist, n_insns));
static_assert(offsetof(c::InsnList, insns) == offsetof(comedi_insnlist, insns));

// sampl_t is the sample width used on the device file when a subdevice lacks SDF_LSAMPL, so it
// must be the same type as comedilib's.
static_assert(std::is_same_v<c::sampl_t, sampl_t>);
static_assert(sizeof(c::Cmd) == sizeof(comedi_cmd));
// Expands to one offset check for each field named below, covering every field of the command
// record including the chanlist and data pointers.
#define ZEBUD_CMD_FIELD(field) \
  static_assert(offsetof(c::Cmd, field) == offsetof(comedi_cmd, field));
ZEBUD_CMD_FIELD(subdev)
ZEBUD_CMD_FIELD(flags)
ZEBUD_CMD_FIELD(start_src)
ZEBUD_CMD_FIELD(start_arg)
ZEBUD_CMD_FIELD(scan_begin_src)
ZEBUD_CMD_FIELD(scan_begin_arg)
ZEBUD_CMD_FIELD(convert_src)
ZEBUD_CMD_FIELD(convert_arg)
ZEBUD_CMD_FIELD(scan_end_src)
ZEBUD_CMD_FIELD(scan_end_arg)
ZEBUD_CMD_FIELD(stop_src)
ZEBUD_CMD_FIELD(stop_arg)
ZEBUD_CMD_FIELD(chanlist)
ZEBUD_CMD_FIELD(chanlist_len)
ZEBUD_CMD_FIELD(data)
ZEBUD_CMD_FIELD(data_len)
#undef ZEBUD_CMD_FIELD
static_assert(c::kTrigNone == TRIG_NONE);
// Trigger sources are single bits that are OR'd into masks such as TRIG_ANY, so each value must
// equal comedilib's bit exactly.
static_assert(c::kTrigNow == TRIG_NOW);
static_assert(c::kTrigFollow == TRIG_FOLLOW);
static_assert(c::kTrigTimer == TRIG_TIMER);
static_assert(c::kTrigCount == TRIG_COUNT);
static_assert(c::kTrigAny == TRIG_ANY);
// Subdevice flags are tested as bits in the value comedi_get_subdevice_flags returns.
static_assert(c::kSdfBusy == SDF_BUSY);
static_assert(c::kSdfCmdRead == SDF_CMD_READ);
static_assert(c::kSdfRunning == SDF_RUNNING);
static_assert(c::kSdfLsampl == SDF_LSAMPL);

static_assert(sizeof(c::Range) == sizeof(comedi_range));
static_assert(offsetof(c::Range, min) == offsetof(comedi_range, min));
static_assert(offsetof(c::Range, max) == offsetof(comedi_range, max));
static_assert(offsetof(c::Range, unit) == offsetof(comedi_range, unit));
// These constants are passed to comedilib as plain integers, so nothing but equality with its
// macros ties them together.
static_assert(c::kInsnRead == INSN_READ);
static_assert(c::kInsnWrite == INSN_WRITE);
static_assert(c::kArefGround == AREF_GROUND);
static_assert(c::kUnitVolt == UNIT_volt);
static_assert(c::kSubdAi == COMEDI_SUBD_AI);
static_assert(c::kSubdAo == COMEDI_SUBD_AO);
static_assert(c::kSubdDi == COMEDI_SUBD_DI);
static_assert(c::kSubdDo == COMEDI_SUBD_DO);
static_assert(c::kSubdDio == COMEDI_SUBD_DIO);
static_assert(c::kSubdMemory == COMEDI_SUBD_MEMORY);
static_assert(c::kInput == COMEDI_INPUT);
static_assert(c::kOutput == COMEDI_OUTPUT);
// Checked with small values and again with a channel of 0xffff, a range of 0xff and aref 3, so a
// wrong shift or mask in any field changes the packed word.
static_assert(c::chanspec(13, 2, 1) == CR_PACK(13, 2, 1));
static_assert(c::chanspec(0xffff, 0xff, 3) == CR_PACK(0xffff, 0xff, 3));

// Each function the backend resolves, by the name it resolves it by.
#define ZEBUD_CHECK(field, symbol) \
  static_assert(std::is_same_v<decltype(::symbol), Real::field>, #symbol);
// Each (field, symbol) pair asserts that the declared type of comedilib's function is the member
// type the backend uses; the function's name is the assert message, so a failing build names it.
ZEBUD_COMEDI_FUNCTIONS(ZEBUD_CHECK)
#undef ZEBUD_CHECK
#define ZEBUD_CHECK(field, symbol) \
  static_assert(std::is_same_v<decltype(::symbol), RealStream::field>, #symbol);
ZEBUD_COMEDI_STREAM_FUNCTIONS(ZEBUD_CHECK)
#undef ZEBUD_CHECK
// The device file's calls are the C library's.
[[maybe_unused]] constexpr c::ReadFn *kRead = ::read;
// Initialising these pointers with ::read and ::poll compiles only if ReadFn and PollFn match the
// C library's declarations exactly.
[[maybe_unused]] constexpr c::PollFn *kPoll = ::poll;

}  // namespace
