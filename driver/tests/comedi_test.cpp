// SPDX-License-Identifier: LGPL-2.1-or-later
// The comedi backend through the C entry points, on the stand-in comedilib
// (comedi_standin.cpp), which logs every call that reaches the device. Its
// default device is shaped like the kernel's comedi_test: 8 analog inputs
// (subdevice 0) reading back 8 analog outputs (subdevice 1), 16-bit.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comedi/comedi_conversion.h"
#include "comedi/comedi_devices.h"
#include "comedi_standin.h"
#include "stream_record.h"
#include "support/capture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_test.h"

namespace {

using testsupport::blockAt;
using testsupport::linesOf;
using testsupport::readText;
using testsupport::StderrCapture;
using testsupport::writeText;
using EnvVar = testsupport::ScopedEnv;
using zebud::comedi::DeviceMap;

// ---- ZEBUD_COMEDI ----------------------------------------------------------

struct Lookup {
  // One lookup to run against a parsed map: the board type and base address asked for, and the
  // device the map must answer with.
  uint8_t type;
  uint16_t base;
  const char *device;  // nullptr: no device
};

// The ZEBUD_COMEDI text handed to DeviceMap::parse and the lookups that text must then answer.
struct MapCase {
  const char *text;
  std::vector<Lookup> lookups;
};

// Parameterised over map texts that parse must accept; each case also checks which boards the
// resulting map serves and which it does not.
class DeviceMapAccepts : public ::testing::TestWithParam<MapCase> {};

TEST_P(DeviceMapAccepts, AndServesEachBoard) {
  std::string reason;
  // On success parse returns a map that tests true; on failure it returns an empty one and fills
  // reason, which the assertion prints.
  auto map = DeviceMap::parse(GetParam().text, reason);
  ASSERT_TRUE(map) << reason;
  for (const Lookup &l : GetParam().lookups) {
    // deviceFor answers with an optional path, empty when no entry matches both the type and the
    // base.
    auto device = map->deviceFor(l.type, l.base);
    if (l.device == nullptr) {
      // The streamed message is only built when the expectation fails, which is when a device came
      // back, so *device has a value whenever it is read.
      EXPECT_FALSE(device) << int(l.type) << "@" << l.base << " -> " << *device;
    } else {
      // value_or turns a missing device into "(none)", so a mismatch prints readably instead of
      // failing on an empty optional.
      EXPECT_EQ(device.value_or("(none)"), l.device) << int(l.type) << "@" << l.base;
    }
  }
}

// An empty text sends every board to /dev/comedi0, and a bare path sends every board to that path.
// In a list, the base is read as hex even without 0x: 15@300 serves board 15 at 0x300. Type and
// base must both match, so 16@0x300 and 19@0x281 find nothing. An upper-case 0X prefix and the top
// base 0xFFFF are accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, DeviceMapAccepts,
    ::testing::Values(MapCase{"", {{19, 0x280, "/dev/comedi0"}, {15, 0x340, "/dev/comedi0"}}},
                      MapCase{"/dev/comedi2",
                              {{19, 0x280, "/dev/comedi2"}, {12, 0x380, "/dev/comedi2"}}},
                      MapCase{"19@0x280=/dev/comedi0,15@300=/dev/comedi1",
                              {{19, 0x280, "/dev/comedi0"},
                               {15, 0x300, "/dev/comedi1"},
                               {16, 0x300, nullptr},
                               {19, 0x281, nullptr}}},
                      MapCase{"12@0XFFFF=/dev/a", {{12, 0xFFFF, "/dev/a"}, {12, 0, nullptr}}}));

// Parameterised over texts that parse must refuse.
class DeviceMapRejects : public ::testing::TestWithParam<const char *> {};

TEST_P(DeviceMapRejects, WithAReason) {
  std::string reason;
  EXPECT_FALSE(DeviceMap::parse(GetParam(), reason));
  // A refusal must always explain itself, and on a single line: the reason ends up as one line on
  // stderr when zebInit fails.
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(reason.find('\n'), std::string::npos);
}

// Refused texts include a relative path and a bare "/", two bare paths, an entry missing its
// device or base, a type that is negative, non-numeric or past 255, and a base past 0xFFFF, not
// hex or empty. Also refused are a device that does not start with '/', empty entries, one board
// given twice, and a second '='. 19@0x280 and 19@280 count as the same board, because both bases
// are read as hex.
INSTANTIATE_TEST_SUITE_P(Values, DeviceMapRejects,
                         ::testing::Values("comedi0", "/", "/dev/comedi0,/dev/comedi1", "19@0x280",
                                           "19=/dev/a", "x@0x280=/dev/a", "256@0x280=/dev/a",
                                           "19@0x10000=/dev/a", "19@zz=/dev/a", "19@=/dev/a",
                                           "19@0x280=dev", "19@0x280=/dev/a,",
                                           "19@0x280=/dev/a,,15@1=/dev/b",
                                           "19@0x280=/dev/a,19@280=/dev/b", "-1@0x280=/dev/a",
                                           "19@0x280=/dev/a=/b"));

// ---- the backend -----------------------------------------------------------

// The library on the comedi backend, loading the stand-in; the stand-in's
// device is set up by the test through its STANDIN_ variables before open(),
// and the world outside it through standin_.
class ComediTest : public ::testing::Test {
 protected:
  // zebFree runs after every test, so the next test's open() starts from an uninitialised library.
  // Tests that call zebFree themselves also pass through this second call.
  void TearDown() override { zebFree(); }

  // A device of the given layout (STANDIN_SHAPE) for the next open().
  void shape(const std::string &json) { shape_.emplace("STANDIN_SHAPE", json); }

  // zebInit, then the board; returns zebInitBoard's status.
  int open(uint8_t type = ZEB_BOARD_HALDEN, uint16_t base = 0x280) {
    // If init fails, its status is returned and zebInitBoard is never called, so handle_ keeps its
    // 0.
    int init = zebInit(ZEB_VERSION_PORTWISE);
    EXPECT_EQ(init, ZEB_OK);
    if (init != ZEB_OK) return init;
    // blockAt builds the configuration block that carries the board's base address.
    BoardConfigBlock block = blockAt(base);
    // On success handle_ receives the board's handle; the tests expect 1 for the first board
    // opened.
    return zebInitBoard(type, &block, &handle_);
  }

  // The device calls logged since the last look, one a line.
  std::vector<std::string> calls() {
    // The whole log is read on every call. seen_ counts the lines already handed out, so only
    // newer lines are returned.
    std::vector<std::string> all = linesOf(readText(log_));
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    // Calling calls() and throwing the result away marks everything logged so far as seen. Tests
    // do this after open() so that later checks see only the calls under test.
    seen_ = all.size();
    return fresh;
  }

  // The scanned channels' samples, zero past them. A failed scan must leave
  // zeros in the scanned places and touch nothing beyond.
  std::array<int16_t, 16> scan(uint8_t low, uint8_t high, int expected = ZEB_OK) {
    // The record names an inclusive channel range. The samples buffer is laid out so that sample 0
    // belongs to lowChannel.
    ADScanRecord record{};
    record.lowChannel = low;
    record.highChannel = high;
    // The sentinel shows whether the library wrote past the scanned places. It is different from
    // 0, which is what a failed scan must leave.
    constexpr int16_t kUntouched = 0x5555;
    std::array<int16_t, 16> samples{};
    samples.fill(kUntouched);
    EXPECT_EQ(zebADScan(handle_, &record, samples.data()), expected);
    // count is high - low + 1 for an ordered range, else 0. For example, scan(5, 7) fills places
    // 0..2; places 3..15 must still hold the sentinel and are returned as 0.
    size_t count = low <= high ? high - low + 1u : 0;
    for (size_t k = 0; k < samples.size(); ++k) {
      if (k >= count) {
        EXPECT_EQ(samples[k], kUntouched) << "sample " << k << " lies past the scan";
        // Places past the scan are zeroed, so callers can compare the whole array against one with
        // a zero tail.
        samples[k] = 0;
      } else if (expected != ZEB_OK) {
        EXPECT_EQ(samples[k], 0) << "sample " << k << " of a failed scan";
      }
    }
    return samples;
  }

  // Builds a D/A record from (channel, code) pairs. Channels not listed stay disabled with code 0,
  // and an empty list enables nothing.
  int convert(const std::vector<std::pair<int, int32_t>> &codes) {
    std::array<int32_t, 16> values{};
    DAScanRecord record{};
    // codes points into the local array, which lives until zebDAConvertScan returns.
    record.codes = values.data();
    for (auto [ch, code] : codes) {
      record.enable[ch] = 1;
      values[ch] = code;
    }
    return zebDAConvertScan(handle_, &record);
  }

  // The configuration number is passed by address, as zebDIOSetConfig takes it.
  int configure(uint8_t config) { return zebDIOSetConfig(handle_, &config); }

  uint8_t input(uint8_t port, int expected = ZEB_OK) {
    // value starts at 0. What a failing call leaves in it is up to the library; one test expects
    // 0xff after an I/O failure.
    uint8_t value = 0;
    EXPECT_EQ(zebDIOInputByte(handle_, port, &value), expected);
    return value;
  }

  // A scratch directory that holds the call log and any files a test writes.
  testsupport::ScratchDir dir_;
  std::string log_ = dir_.file("calls.log");
  // Selects the comedi backend and points it at the library COMEDI_STANDIN instead of the
  // installed comedilib.
  EnvVar backend_{"ZEBUD_BACKEND", "comedi"};
  EnvVar library_{"ZEBUD_COMEDI_LIBRARY", COMEDI_STANDIN};
  // Each variable given nullopt is held unset for the test and put back afterwards, so the outer
  // environment cannot change what a test sees.
  EnvVar map_{"ZEBUD_COMEDI", std::nullopt};
  EnvVar trace_{"ZEBUD_TRACE", std::nullopt};
  // Where the device library logs each call that reaches the device; calls() reads this file.
  EnvVar standinLog_{"STANDIN_LOG", log_};
  EnvVar devices_{"STANDIN_DEVICES", std::nullopt};
  // STANDIN_SHAPE is cleared first. shape() then emplaces shape_, which is declared after
  // noShape_. Its value therefore overrides the cleared one, and on destruction shape_ is undone
  // before noShape_.
  EnvVar noShape_{"STANDIN_SHAPE", std::nullopt};
  std::optional<EnvVar> shape_;
  EnvVar fail_{"STANDIN_FAIL", std::nullopt};
  // Controls reach into the device library to set inputs, read latches and directions, and
  // simulate locks, busy subdevices and unplugging.
  standin::Controls standin_{COMEDI_STANDIN};
  const std::string device_ = "/dev/comedi0";
  // 0 until a board opens; tests check that it stays 0 when zebInitBoard fails.
  BoardHandle handle_ = 0;
  size_t seen_ = 0;
};

// A memory subdevice of 128 bytes kept in a file, as subdevice 3 after the
// Halden-like layout's three; nullopt: that layout alone.
std::string haldenLike(std::optional<std::string> memory = std::nullopt) {
  // Appends a 128-channel memory subdevice backed by a file to the Halden-like layout.
  std::string text = standin::kHaldenLike;
  if (memory) {
    // Everything from the last ']' onward is cut off. The appended text adds the memory entry and
    // then closes the array and the object again with "]}".
    text.erase(text.rfind(']'));
    text += R"(, {"type": "memory", "channels": 128, "file": ")" + *memory + R"("}]})";
  }
  return text;
}

using Lines = std::vector<std::string>;

// A malformed map stops zebInit itself with ZEB_ERR_BACKEND, before any board is asked for.
// Exactly one stderr line is printed, quoting the value.
TEST_F(ComediTest, MalformedDeviceMapFailsInitWithOneLine) {
  EnvVar map("ZEBUD_COMEDI", "19@0x280");
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  Lines lines = linesOf(err.text());
  ASSERT_EQ(lines.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is fixed; parse's reason follows
  // it.
  EXPECT_EQ(lines[0].rfind("zebud: ZEBUD_COMEDI=\"19@0x280\": ", 0), 0u) << lines[0];
}

TEST_F(ComediTest, LibraryThatCannotBeLoadedFailsInitWithOneLine) {
  // The path is in the scratch directory and no file is ever written there, so loading it must
  // fail.
  EnvVar library("ZEBUD_COMEDI_LIBRARY", dir_.file("libcomedi.so.0"));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: comedi backend: " + dir_.file("libcomedi.so.0") +
                            " not found: install libcomedi0\n");
  BoardConfigBlock block = blockAt(0x280);
  // After a failed zebInit the library is not open, so a board request is refused with
  // ZEB_ERR_NOT_OPEN, not treated as a missing board.
  EXPECT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_ERR_NOT_OPEN);
}

TEST_F(ComediTest, LibraryWithoutComedilibFailsInitNamingTheMissingFunction) {
  // The driver's own shared library loads but exports no comedilib functions. The message must
  // name the first one missing, comedi_open.
  EnvVar library("ZEBUD_COMEDI_LIBRARY", std::string(ZEBUD_LIB_DIR) + "/libzebud.so");
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  Lines lines = linesOf(err.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("has no comedi_open"), std::string::npos) << lines[0];
}

// Without the test setting the backend loads comedilib itself: where it is
// installed every function is found and a missing device is comedilib's own
// error; elsewhere zebInit says what to install.
TEST_F(ComediTest, InstalledComedilibOrTheLineSayingWhatToInstall) {
  // With ZEBUD_COMEDI_LIBRARY unset the backend loads libcomedi.so.0. The map points every board
  // at a device path that does not exist.
  EnvVar library("ZEBUD_COMEDI_LIBRARY", std::nullopt);
  EnvVar map("ZEBUD_COMEDI", dir_.file("comedi9"));
  // The test probes for comedilib itself to decide which outcome is right on this machine.
  void *installed = ::dlopen("libcomedi.so.0", RTLD_NOW | RTLD_LOCAL);
  StderrCapture err;
  if (installed == nullptr) {
    EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
    EXPECT_EQ(err.text(), "zebud: comedi backend: libcomedi.so.0 not found: install libcomedi0\n");
    return;
  }
  ::dlclose(installed);
  // With comedilib present, zebInit succeeds, and opening the missing device is ZEB_ERR_NO_BOARD.
  EXPECT_EQ(open(), ZEB_ERR_NO_BOARD);
  std::string prefix = "zebud: comedi backend: " + dir_.file("comedi9") + ": ";
  Lines lines = linesOf(err.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  // Some text must follow the prefix: comedilib's own error message, which the test does not pin
  // down.
  EXPECT_GT(lines.back().size(), prefix.size());
}

// One board request: the map to set, the board type and base, and whether the layout gains a
// memory subdevice. It also gives the expected status, the device the library is asked to open,
// and the stderr text after the common prefix.
struct BoardCase {
  const char *name;
  const char *map;  // ZEBUD_COMEDI, nullptr: unset
  uint8_t type;
  uint16_t base;
  bool memory;
  int status;
  const char *opened;  // the device the stand-in is asked for, nullptr: none
  const char *line;    // what is printed, nullptr: nothing
};

// Parameterised board-opening cases on the comedi fixture.
class ComediBoards : public ComediTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(ComediBoards, OpenTheNamedDeviceOrSayWhyNot) {
  const BoardCase &c = GetParam();
  EnvVar map("ZEBUD_COMEDI", c.map ? std::optional<std::string>(c.map) : std::nullopt);
  // The device library offers only these two device nodes; opening any other fails, as
  // no_such_device shows.
  EnvVar devices("STANDIN_DEVICES", "/dev/comedi0,/dev/comedi1");
  std::string image = dir_.file("memory.bin");
  // The memory image is filled with 0xff and only attached to the layout when c.memory is set.
  writeText(image, std::string(128, '\xff'));
  if (c.memory) shape(haldenLike(image));
  StderrCapture err;
  EXPECT_EQ(open(c.type, c.base), c.status);
  // The first board opened gets handle 1; a failed open leaves handle_ at 0.
  EXPECT_EQ(handle_, c.status == ZEB_OK ? 1 : 0);
  Lines expected;
  if (c.opened != nullptr) expected.push_back(std::string("comedi_open ") + c.opened);
  // comedi_close is expected only when comedi_open succeeded and the board was refused afterwards.
  // In analog_without_memory the device opens, has no memory subdevice, and is closed. In
  // no_such_device the open itself failed, so there is nothing to close.
  if (c.opened != nullptr && c.status != ZEB_OK && c.status != ZEB_ERR_NO_BOARD) {
    expected.push_back("comedi_close");
  }
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(err.text(), c.line ? std::string("zebud: comedi backend: ") + c.line + "\n" : "");
}

// In these cases, types 15 and 16 need a memory subdevice for their calibration EEPROM, and type
// 127 is refused as port access. Type 3 is unknown and never reaches comedilib. not_mapped asks
// the map for a board it does not list, so no device is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComediBoards,
    ::testing::Values(
        BoardCase{"halden_default", nullptr, 19, 0x280, false, ZEB_OK, "/dev/comedi0", nullptr},
        BoardCase{"one_device_for_all", "/dev/comedi1", 19, 0x280, false, ZEB_OK, "/dev/comedi1",
                  nullptr},
        BoardCase{"mapped", "15@0x340=/dev/comedi0,19@0x280=/dev/comedi1", 19, 0x280, false, ZEB_OK,
                  "/dev/comedi1", nullptr},
        BoardCase{"not_mapped", "15@0x340=/dev/comedi0", 19, 0x280, false, ZEB_ERR_NO_BOARD,
                  nullptr, "ZEBUD_COMEDI names no device for board 19@0x280"},
        BoardCase{"no_such_device", "/dev/comedi7", 19, 0x280, false, ZEB_ERR_NO_BOARD,
                  "/dev/comedi7", "/dev/comedi7: No such file or directory"},
        BoardCase{"analog_with_memory", nullptr, 15, 0x340, true, ZEB_OK, "/dev/comedi0", nullptr},
        BoardCase{"analog_without_memory", nullptr, 16, 0x360, false, ZEB_ERR_UNSUPPORTED,
                  "/dev/comedi0",
                  "/dev/comedi0: no memory subdevice to hold the board's calibration EEPROM"},
        BoardCase{"ports", nullptr, 127, 0x300, false, ZEB_ERR_UNSUPPORTED, nullptr,
                  "port access (board type 127) needs ZEBUD_BACKEND=ioport"},
        BoardCase{"unknown_type", nullptr, 3, 0x300, false, ZEB_ERR_NO_BOARD, nullptr,
                  "no board of type 3"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ComediTest, OpenFailuresOfComedilibAreStatusesWithItsText) {
  // Each of these comedilib calls is failed in turn while the board opens. Either failure becomes
  // ZEB_ERR_IO, and the stderr line names the function with comedilib's error text.
  for (const char *function : {"comedi_get_n_channels", "comedi_get_maxdata"}) {
    EnvVar fail("STANDIN_FAIL", function);
    StderrCapture err;
    EXPECT_EQ(open(), ZEB_ERR_IO) << function;
    EXPECT_EQ(err.text(), std::string("zebud: comedi backend: /dev/comedi0: ") + function +
                              ": Input/output error\n");
    // Frees the library between rounds so that the next open() runs zebInit afresh with the next
    // failing function.
    zebFree();
  }
}

// ---- A/D ---------------------------------------------------------------------

TEST_F(ComediTest, ScanReadsEveryChannelInOneInstructionList) {
  // Inputs 0-3 read back the outputs, 4-15 the signals set here.
  shape(haldenLike());
  // In the Halden-like layout, inputs 0-3 read back the outputs, so writing code 0 to all four
  // makes them read -32768.
  ASSERT_EQ(open(), ZEB_OK);
  ASSERT_EQ(convert({{0, 0}, {1, 0}, {2, 0}, {3, 0}}), ZEB_OK);
  const unsigned raw[] = {65535, 32768, 32767, 1, 2, 3, 4, 5, 6, 7, 8};
  // Sets raw values on analog-input subdevice 0, channels 5..15. For a 16-bit input the sample is
  // raw - 32768: 65535 gives 32767, 32768 gives 0, 32767 gives -1, and 1 gives -32767.
  for (unsigned k = 0; k < std::size(raw); ++k) standin_.set(device_, 0, 5 + k, raw[k]);
  standin_.set(device_, 0, 4, 0);
  calls();
  auto samples = scan(0, 15);
  // The whole scan is sent as a single instruction list. Each entry is
  // r<subdevice>:<channel>:<range>, and all channels use range 0.
  EXPECT_EQ(calls(), Lines{"comedi_do_insnlist r0:0:0 r0:1:0 r0:2:0 r0:3:0 r0:4:0 r0:5:0 "
                           "r0:6:0 r0:7:0 r0:8:0 r0:9:0 r0:10:0 r0:11:0 r0:12:0 r0:13:0 "
                           "r0:14:0 r0:15:0"});
  std::array<int16_t, 16> expected{-32768, -32768, -32768, -32768, -32768, 32767,  0,      -1,
                                   -32767, -32766, -32765, -32764, -32763, -32762, -32761, -32760};
  EXPECT_EQ(samples, expected);

  // Part of the channels: the first sample is the low channel's.
  samples = scan(5, 7);
  EXPECT_EQ(calls(), Lines{"comedi_do_insnlist r0:5:0 r0:6:0 r0:7:0"});
  EXPECT_EQ((std::array<int16_t, 3>{samples[0], samples[1], samples[2]}),
            (std::array<int16_t, 3>{32767, 0, -1}));
}

// The raw values in the shape are subdevice 0's channels 0..15. Everything at or above 65536 must
// give 32767, including 2147483648 and 4294967295, which wrap to negative numbers if treated as
// signed. 0 still gives -32768, and 1 gives -32767.
TEST_F(ComediTest, RawValuesAboveMaxdataStopAtTheTopSampleInWholeAndPartScans) {
  // A driver should never give more than maxdata; one that does must not
  // wrap round to the bottom of the range (the largest values are negative
  // as signed numbers).
  shape(R"({"subdevices": [{"type": "ai", "channels": 16, "values": [
      65536, 100000, 2147450879, 2147483647, 2147483648, 2147516416, 4294967295, 65535,
      0, 4294934528, 1, 2, 3, 4, 5, 6]}]})");
  ASSERT_EQ(open(), ZEB_OK);
  const std::array<int16_t, 16> expected{32767,  32767,  32767,  32767, 32767,  32767,
                                         32767,  32767,  -32768, 32767, -32767, -32766,
                                         -32765, -32764, -32763, -32762};
  EXPECT_EQ(scan(0, 15), expected);
  // Repeats the check in part scans starting at 0, 5, 10 and 15 (0-4, 5-9, 10-14 and 15 alone).
  // Each part sample must match the whole scan's sample for that channel, which checks that each
  // raw value is clamped by its own channel's maxdata.
  for (uint8_t low = 0; low < 16; low += 5) {
    const auto part = scan(low, static_cast<uint8_t>(std::min(low + 4, 15)));
    for (int k = 0; low + k <= std::min(low + 4, 15); ++k)
      EXPECT_EQ(part[static_cast<size_t>(k)], expected[static_cast<size_t>(low + k)])
          << "channel " << low + k;
  }
}

// The arithmetic has its own table test (comedi_conversion_test.cpp); here,
// that each input is scaled by its own maxdata, whole scans and part.
TEST_F(ComediTest, EachInputIsScaledByItsOwnMaxdata) {
  shape(R"({"subdevices": [{"type": "ai", "channels": 5,
      "maxdata": [65535, 4095, 255, 16777215, 4095],
      "values": [32768, 2048, 255, 8388608, 4095]}]})");
  ASSERT_EQ(open(), ZEB_OK);
  // The expected samples are the raw value brought to 16 bits, less 32768. 255 of an 8-bit input
  // becomes 65280 - 32768 = 32512, and 4095 of a 12-bit one becomes 65520 - 32768 = 32752. The mid
  // values 32768, 2048 and 8388608 all give 0.
  EXPECT_EQ(scan(0, 4), (std::array<int16_t, 16>{0, 0, 32512, 0, 32752}));
  // Channels 1 and 2 alone land in places 0 and 1, with the same samples as in the whole scan.
  EXPECT_EQ(scan(1, 2), (std::array<int16_t, 16>{0, 32512}));
}

TEST_F(ComediTest, ScanOfMoreChannelsThanTheDeviceHasIsRefusedNotPadded) {
  // comedi_test has 8 inputs, numbered 0..7.
  ASSERT_EQ(open(), ZEB_OK);  // comedi_test's 8 inputs
  calls();
  StderrCapture err;
  // scan() also checks that the refused scan left zeros in all 16 scanned places.
  auto samples = scan(0, 15, ZEB_ERR_ARGUMENT);
  scan(4, 8, ZEB_ERR_ARGUMENT);
  EXPECT_EQ(samples, (std::array<int16_t, 16>{}));
  // A refusal sends nothing to the device: no instruction list is logged for either refused scan.
  EXPECT_EQ(calls(), Lines{});
  Lines lines = linesOf(err.text());
  EXPECT_EQ(lines, (Lines{"zebud: comedi backend: /dev/comedi0: A/D scan of channels 0..15 "
                          "refused: the analog input has 8 channels",
                          "zebud: comedi backend: /dev/comedi0: A/D scan of channels 4..8 "
                          "refused: the analog input has 8 channels"}));
  // The same device scans 0..7, as one call.
  scan(0, 7);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ComediTest, SettingsByteZeroChoosesTheRange) {
  ASSERT_EQ(open(), ZEB_OK);
  ADSettings settings{};
  // Settings byte 0 is the range index, and it shows up as the third field of each read in the
  // log.
  settings.bytes[0] = 1;
  ASSERT_EQ(zebADSetSettings(handle_, &settings), ZEB_OK);
  calls();
  scan(2, 3);
  EXPECT_EQ(calls(), Lines{"comedi_do_insnlist r0:2:1 r0:3:1"});
  settings.bytes[0] = 2;  // comedi_test's inputs have two ranges
  StderrCapture err;
  // comedi_test offers ranges 0 and 1, so 2 is refused with a line naming the count.
  EXPECT_EQ(zebADSetSettings(handle_, &settings), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: A/D range 2 refused: the analog "
            "input has 2 ranges\n");
  scan(2, 2);
  EXPECT_EQ(calls(), Lines{"comedi_do_insnlist r0:2:1"});  // the last good range stays
}

TEST_F(ComediTest, FailingScanIsAnIoStatusToldOnce) {
  // Every instruction list fails from the start, so each scan fails at the device.
  EnvVar fail("STANDIN_FAIL", "comedi_do_insnlist");
  ASSERT_EQ(open(), ZEB_OK);
  StderrCapture err;
  // Three failing scans produce one line: a failure that repeats unchanged is not told again.
  for (int k = 0; k < 3; ++k) scan(0, 7, ZEB_ERR_IO);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: comedi_do_insnlist: Input/output error\n");
}

// ---- D/A ---------------------------------------------------------------------

TEST_F(ComediTest, EachOutputIsScaledByItsOwnMaxdata) {
  // Output codes are 12-bit. Each channel's maxdata scales code 2048 to (maxdata + 1) / 4096 times
  // 2048: 32768 for 16 bits, 2048 for 12, 128 for 8 and 8388608 for 24.
  shape(R"({"subdevices": [{"type": "ao", "channels": 4,
      "maxdata": [65535, 4095, 255, 16777215]}]})");
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  ASSERT_EQ(convert({{0, 2048}, {1, 2048}, {2, 2048}, {3, 2048}}), ZEB_OK);
  EXPECT_EQ(calls(),
            Lines{"comedi_do_insnlist w0:0:0=32768 w0:1:0=2048 w0:2:0=128 w0:3:0=8388608"});
}

TEST_F(ComediTest, EnabledChannelsGoOutInOneListAndLoopBackOntoTheInputs) {
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  ASSERT_EQ(convert({{0, 0}, {1, 4095}, {3, 2048}}), ZEB_OK);
  // comedi_test's outputs are subdevice 1. Code 4095 becomes 4095 × 16 = 65520, and code 2048
  // becomes 32768. Only enabled channels appear in the list, so channel 2 is left out.
  EXPECT_EQ(calls(), Lines{"comedi_do_insnlist w1:0:0=0 w1:1:0=65520 w1:3:0=32768"});
  // A code's volts are its sample's: code c reads back as 16 c - 32768.
  // Output 2 keeps comedi_test's starting value, maxdata / 2.
  auto samples = scan(0, 3);
  // Each output reads back as 16c - 32768. Code 0 gives -32768, 4095 gives 32752, and 2048 gives
  // 0. Channel 2 is untouched and reads maxdata / 2 = 32767, which is -1.
  EXPECT_EQ((std::array<int16_t, 4>{samples[0], samples[1], samples[2], samples[3]}),
            (std::array<int16_t, 4>{-32768, 32752, -1, 0}));
}

TEST_F(ComediTest, OutputChannelTheDeviceLacksRefusesTheWholeScan) {
  shape(haldenLike());
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  StderrCapture err;
  // The Halden-like layout has outputs 0..3. Because channel 4 is enabled, the whole scan is
  // refused, and channel 0's code is not written either.
  EXPECT_EQ(convert({{0, 100}, {4, 100}}), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(calls(), Lines{});
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: D/A channel 4 refused: the analog "
            "output has 4 channels\n");
  // A record with no channel enabled succeeds without a device call.
  EXPECT_EQ(convert({}), ZEB_OK);
  EXPECT_EQ(calls(), Lines{});
}

// ---- missing subdevices ----------------------------------------------------

TEST_F(ComediTest, OperationsOnSubdevicesTheDeviceLacksAreUnsupported) {
  // A device with no subdevices still opens; each operation that needs a subdevice is refused on
  // use.
  shape(R"({"subdevices": []})");
  ASSERT_EQ(open(), ZEB_OK);
  StderrCapture err;
  scan(0, 0, ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(convert({{0, 1}}), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(configure(2), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebDIOOutputByte(handle_, 0, 1), ZEB_ERR_UNSUPPORTED);
  input(1, ZEB_ERR_UNSUPPORTED);
  // A data-acquisition board has no EEPROM, whatever its device offers: the
  // front refuses it before the device is asked.
  uint8_t byte = 0;
  EXPECT_EQ(zebGetEEPROM(handle_, 0, &byte), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebSetEEPROM(handle_, 0, 1), ZEB_ERR_UNSUPPORTED);
  const std::string prefix = "zebud: comedi backend: /dev/comedi0: the device has no ";
  // One line is printed for each kind of missing subdevice. The EEPROM calls add none, since they
  // are refused before the device is consulted.
  EXPECT_EQ(linesOf(err.text()),
            (Lines{prefix + "analog-input subdevice", prefix + "analog-output subdevice",
                   prefix + "digital I/O subdevice", prefix + "digital-output subdevice",
                   prefix + "digital-input subdevice"}));
}

// ---- digital I/O -------------------------------------------------------------

TEST_F(ComediTest, Config2Makes8255ChannelsZeroToSevenOutputsAndEightToFifteenInputs) {
  shape(haldenLike());
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  ASSERT_EQ(configure(2), ZEB_OK);
  Lines expected;
  for (int ch = 0; ch < 16; ++ch) {
    expected.push_back("comedi_dio_config 2 " + std::to_string(ch) + (ch < 8 ? " 1" : " 0"));
  }
  EXPECT_EQ(calls(), expected);
  for (unsigned ch = 0; ch < 16; ++ch)
    EXPECT_EQ(standin_.direction(device_, 2, ch), ch < 8 ? 1 : 0);
  ASSERT_EQ(zebDIOOutputByte(handle_, 0, 0xa5), ZEB_OK);
  // A port 0 write sets only the 8255's first eight lines. latchByte reads those lines back as one
  // byte.
  EXPECT_EQ(standin_.latchByte(device_, 2, 0), 0xa5);
  standin_.setByte(device_, 2, 8, 0x3c);
  EXPECT_EQ(input(1), 0x3c);
  EXPECT_EQ(input(0), 0xa5);  // an output reads back what it drives
  // Each bitfield2 call is logged as "subdevice mask bits first-channel". A write has mask 0xff,
  // and a read has mask 0, at channel 0 for port 0 and channel 8 for port 1.
  EXPECT_EQ(calls(),
            (Lines{"comedi_dio_bitfield2 2 0xff 0xa5 0", "comedi_dio_bitfield2 2 0x0 0x0 8",
                   "comedi_dio_bitfield2 2 0x0 0x0 0"}));
}

TEST_F(ComediTest, ConfigDecidesWhichPortDrives) {
  shape(haldenLike());
  ASSERT_EQ(open(), ZEB_OK);
  // Before any configuration every line of the 8255 is an input: a byte
  // written is latched, not driven, and the port reads the lines outside.
  standin_.setByte(device_, 2, 0, 0x81);
  // The write succeeds even though nothing drives the lines: the line stays an input (direction
  // 0).
  ASSERT_EQ(zebDIOOutputByte(handle_, 0, 0x5a), ZEB_OK);
  EXPECT_EQ(standin_.direction(device_, 2, 0), 0);
  // Reading the port returns the outside value 0x81, not the latched 0x5a.
  EXPECT_EQ(input(0), 0x81);
  // Config 1: port 0 reads, port 1 drives.
  ASSERT_EQ(configure(1), ZEB_OK);
  ASSERT_EQ(zebDIOOutputByte(handle_, 1, 0x3c), ZEB_OK);
  EXPECT_EQ(standin_.latchByte(device_, 2, 8), 0x3c);
  // Port 1 now drives, and it reads back its own latch.
  EXPECT_EQ(input(1), 0x3c);
  EXPECT_EQ(input(0), 0x81);
  // Configuration 4 and port 2 are refused as arguments: only ports 0 and 1 exist.
  EXPECT_EQ(configure(4), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebDIOOutputByte(handle_, 2, 0), ZEB_ERR_ARGUMENT);
  input(2, ZEB_ERR_ARGUMENT);
}

TEST_F(ComediTest, SeparateInputAndOutputSubdevicesServePortsOneAndZero) {
  // This layout has no subdevice that switches direction: subdevice 2 is input only, and subdevice
  // 3 is output only.
  shape(R"({"subdevices": [{"type": "ai", "channels": 8}, {"type": "ao", "channels": 2},
      {"type": "di", "channels": 8}, {"type": "do", "channels": 8}]})");
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  // Configuration 2 is accepted, since port 0 on the output subdevice and port 1 on the input
  // subdevice match it.
  EXPECT_EQ(configure(2), ZEB_OK);
  // A write to port 1 returns ZEB_OK but calls nothing, as the expected log shows.
  EXPECT_EQ(zebDIOOutputByte(handle_, 1, 0xff), ZEB_OK);  // an input port: goes nowhere
  ASSERT_EQ(zebDIOOutputByte(handle_, 0, 0x81), ZEB_OK);
  EXPECT_EQ(standin_.latchByte(device_, 3, 0), 0x81);
  standin_.setByte(device_, 2, 0, 0x42);
  EXPECT_EQ(input(1), 0x42);
  EXPECT_EQ(calls(),
            (Lines{"comedi_dio_bitfield2 3 0xff 0x81 0", "comedi_dio_bitfield2 2 0x0 0x0 0"}));
  StderrCapture err;
  // Configuration 0 is refused as unsupported rather than as a bad argument, since these
  // subdevices' directions are fixed.
  EXPECT_EQ(configure(0), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: the digital input and output "
            "subdevices cannot change direction\n");
}

TEST_F(ComediTest, FailingDigitalCallsAreIoStatusesWithComedilibsText) {
  shape(haldenLike());
  EnvVar fail("STANDIN_FAIL", "comedi_dio_bitfield2");
  ASSERT_EQ(open(), ZEB_OK);
  StderrCapture err;
  EXPECT_EQ(zebDIOOutputByte(handle_, 0, 1), ZEB_ERR_IO);
  // A failed read reports 0xff in the byte. Output and input fail with the same text, which is
  // printed once.
  EXPECT_EQ(input(1, ZEB_ERR_IO), 0xff);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: comedi_dio_bitfield2: Input/output error\n");
}

// Where the two ports are on each common layout of digital subdevices.
struct PortAt {
  // The subdevice that serves the port, or -1 when the layout has no such port.
  int subdevice;  // -1: no such port
  // The port's first channel on that subdevice, and how many of its lines it has (8 or fewer).
  unsigned base;
  unsigned lines;
};

struct DioLayout {
  const char *name;
  // A JSON fragment starting with a comma, appended after the analog input (subdevice 0) and
  // output (subdevice 1).
  const char *subdevices;  // after the analog input (0) and output (1)
  PortAt port0, port1;
};

// Each case builds its layout and opens the board in SetUp. The tests then check which subdevice
// and lines each port uses.
class ComediDigitalLayouts : public ComediTest, public ::testing::WithParamInterface<DioLayout> {
 protected:
  void SetUp() override {
    shape(std::string(R"({"subdevices": [{"type": "ai", "channels": 8, "reads": 1},
        {"type": "ao", "channels": 2})") +
          GetParam().subdevices + "]}");
    ASSERT_EQ(open(), ZEB_OK);
  }
  static uint8_t masked(uint8_t byte, const PortAt &port) {
    // Keeps only the bits the port has lines for: with 4 lines, 0xa5 & 0xf gives 0x5; with 8 lines
    // the mask is 0xff.
    return static_cast<uint8_t>(byte & ((1u << port.lines) - 1));
  }
  // The byte the port's lines hold (an output's latch).
  int latch(const PortAt &port) {
    // Builds the port's byte one bit per line, from the lowest bit of each channel's value,
    // starting at port.base.
    int byte = 0;
    for (unsigned bit = 0; bit < port.lines; ++bit) {
      byte |= static_cast<int>(
                  standin_.get(device_, static_cast<unsigned>(port.subdevice), port.base + bit) & 1)
              << bit;
    }
    return byte;
  }
};

TEST_P(ComediDigitalLayouts, PortZeroDrivesAndPortOneReadsTheirOwnLines) {
  const DioLayout &l = GetParam();
  const bool none = l.port0.subdevice < 0 && l.port1.subdevice < 0;
  ZebBoardInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(zebGetBoardInfo(handle_, &info), ZEB_OK);
  // The info's dioPorts flags must list exactly the ports this layout offers.
  EXPECT_EQ(info.dioPorts, (l.port0.subdevice >= 0 ? ZEB_DIO_PORT0 : 0) |
                               (l.port1.subdevice >= 0 ? ZEB_DIO_PORT1 : 0));
  // Configuration 2 is accepted whenever at least one port exists. With neither port it is refused
  // as unsupported.
  EXPECT_EQ(configure(2), none ? ZEB_ERR_UNSUPPORTED : ZEB_OK);

  if (l.port0.subdevice >= 0) {
    ASSERT_EQ(zebDIOOutputByte(handle_, 0, 0xa5), ZEB_OK);
    EXPECT_EQ(latch(l.port0), masked(0xa5, l.port0));
    EXPECT_EQ(input(0), masked(0xa5, l.port0));  // an output reads back what it drives
  } else {
    EXPECT_EQ(zebDIOOutputByte(handle_, 0, 0xa5), ZEB_ERR_UNSUPPORTED);
  }
  if (l.port1.subdevice >= 0) {
    // Sets port 1's lines one by one from the bits of 0x3c, so the read must return those bits
    // masked to the port's width.
    for (unsigned bit = 0; bit < l.port1.lines; ++bit) {
      standin_.set(device_, static_cast<unsigned>(l.port1.subdevice), l.port1.base + bit,
                   (0x3c >> bit) & 1);
    }
    EXPECT_EQ(input(1), masked(0x3c, l.port1));
  } else {
    input(1, ZEB_ERR_UNSUPPORTED);
  }
  // Neither port's byte reaches the other's lines.
  if (l.port0.subdevice >= 0 && l.port1.subdevice >= 0) {
    // Driving every line of port 0 high must leave port 1 reading 0x3c, which shows the two ports
    // do not share lines.
    ASSERT_EQ(zebDIOOutputByte(handle_, 0, 0xff), ZEB_OK);
    EXPECT_EQ(input(1), masked(0x3c, l.port1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ComediDigitalLayouts,
    ::testing::Values(
        DioLayout{"an_8255",
                  R"(, {"type": "dio", "channels": 24, "groups": [8, 8, 4, 4]})",
                  {2, 0, 8},
                  {2, 8, 8}},
        DioLayout{"two_dio_subdevices",
                  R"(, {"type": "dio", "channels": 8}, {"type": "dio", "channels": 8})",
                  {2, 0, 8},
                  {3, 0, 8}},
        // The NI E and M series: 8 lines of their own, then an 8255.
        DioLayout{"eight_lines_then_an_8255",
                  R"(, {"type": "dio", "channels": 8},
                     {"type": "dio", "channels": 24, "groups": [8, 8, 4, 4]})",
                  {2, 0, 8},
                  {3, 0, 8}},
        DioLayout{"separate_input_and_output",
                  R"(, {"type": "di", "channels": 16}, {"type": "do", "channels": 16})",
                  {3, 0, 8},
                  {2, 0, 8}},
        DioLayout{"dio_and_an_input",
                  R"(, {"type": "dio", "channels": 8}, {"type": "di",
                  "channels": 8})",
                  {2, 0, 8},
                  {3, 0, 8}},
        DioLayout{
            "four_output_lines_alone", R"(, {"type": "do", "channels": 4})", {2, 0, 4}, {-1, 0, 0}},
        DioLayout{"none", "", {-1, 0, 0}, {-1, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ComediTest, ConfigSetsTheDirectionOfEachPortsLinesOnTwoSubdevices) {
  // Two 8-line dio subdevices, with no analog subdevices before them, so they are subdevices 0 and
  // 1.
  shape(R"({"subdevices": [{"type": "dio", "channels": 8}, {"type": "dio", "channels": 8}]})");
  ASSERT_EQ(open(), ZEB_OK);
  // Each of configuration 1's ports sets the direction of all 8 lines of its own subdevice.
  ASSERT_EQ(configure(1), ZEB_OK);  // port 0 reads, port 1 drives
  for (unsigned line = 0; line < 8; ++line) {
    EXPECT_EQ(standin_.direction(device_, 0, line), 0) << line;
    EXPECT_EQ(standin_.direction(device_, 1, line), 1) << line;
  }
}

TEST_F(ComediTest, ADeviceWithoutDigitalLinesIsToldOnceForAPanelsPasses) {
  ASSERT_EQ(open(), ZEB_OK);  // comedi_test: none
  StderrCapture err;
  EXPECT_EQ(configure(2), ZEB_ERR_UNSUPPORTED);
  // A thousand failing reads and writes add no lines beyond one per kind of missing subdevice.
  for (int pass = 0; pass < 1000; ++pass) {
    input(1, ZEB_ERR_UNSUPPORTED);
    ASSERT_EQ(zebDIOOutputByte(handle_, 0, static_cast<uint8_t>(pass)), ZEB_ERR_UNSUPPORTED);
  }
  const std::string prefix = "zebud: comedi backend: /dev/comedi0: the device has no ";
  EXPECT_EQ(linesOf(err.text()),
            (Lines{prefix + "digital I/O subdevice", prefix + "digital-input subdevice",
                   prefix + "digital-output subdevice"}));
}

// ---- other programs, a device that goes ----------------------------------------

TEST_F(ComediTest, AnotherProgramsLockIsToldAsSuchOnceAndAgainWhenItComesBack) {
  ASSERT_EQ(open(), ZEB_OK);
  // otherLocks returning 0 marks subdevice 0 as locked by another process for what follows.
  ASSERT_EQ(standin_.otherLocks(device_, 0), 0);
  StderrCapture err;
  // A hundred refused scans print one line.
  for (int pass = 0; pass < 100; ++pass) scan(0, 7, ZEB_ERR_IO);
  // The lock is on the inputs only, so the outputs keep working.
  EXPECT_EQ(convert({{0, 100}}), ZEB_OK);  // the outputs are not locked
  standin_.otherCloses();
  // Once the other process lets go, the scan succeeds. That success re-arms the message, so
  // locking again is told a second time.
  scan(0, 7);
  ASSERT_EQ(standin_.otherLocks(device_, 0), 0);
  scan(0, 7, ZEB_ERR_IO);
  const std::string line =
      "zebud: comedi backend: /dev/comedi0: subdevice 0 (analog input) is locked by another "
      "program";
  EXPECT_EQ(linesOf(err.text()), (Lines{line, line}));
}

TEST_F(ComediTest, AnotherProgramsCommandIsToldAsBusy) {
  ASSERT_EQ(open(), ZEB_OK);
  // Marks subdevice 1, the analog output, as running another program's command.
  ASSERT_TRUE(standin_.busy(device_, 1, true));
  StderrCapture err;
  EXPECT_EQ(convert({{0, 100}}), ZEB_ERR_IO);
  EXPECT_EQ(convert({{0, 100}}), ZEB_ERR_IO);
  // The inputs are not busy, so a scan works while the outputs are refused.
  scan(0, 7);
  ASSERT_TRUE(standin_.busy(device_, 1, false));
  EXPECT_EQ(convert({{0, 100}}), ZEB_OK);
  // Two refused conversions print one line.
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: subdevice 1 (analog output) is busy: another "
            "program is using it\n");
}

TEST_F(ComediTest, AnUnpluggedDeviceIsToldOnceAndServesAgainWhenItIsBack) {
  shape(haldenLike());
  ASSERT_EQ(open(), ZEB_OK);
  ASSERT_EQ(configure(2), ZEB_OK);
  ASSERT_TRUE(standin_.unplug(device_, true));
  StderrCapture err;
  // Reads, inputs and conversions all fail with ZEB_ERR_IO while the device is unplugged. Across
  // all 300 failures only one line is printed.
  for (int pass = 0; pass < 100; ++pass) {
    scan(0, 15, ZEB_ERR_IO);
    input(1, ZEB_ERR_IO);
    ASSERT_EQ(convert({{0, 100}}), ZEB_ERR_IO);
  }
  ASSERT_TRUE(standin_.unplug(device_, false));
  // After the device is plugged back in, each operation works without reopening the board. The
  // next unplug is told again.
  scan(0, 15);
  input(1);
  ASSERT_EQ(convert({{0, 100}}), ZEB_OK);
  ASSERT_TRUE(standin_.unplug(device_, true));
  scan(0, 15, ZEB_ERR_IO);
  const std::string line =
      "zebud: comedi backend: /dev/comedi0: the device has gone (unplugged, or its driver "
      "detached)";
  EXPECT_EQ(linesOf(err.text()), (Lines{line, line}));
}

// ---- what the board has ----------------------------------------------------------

ZebBoardInfo infoOf(BoardHandle handle) {
  // The caller must set size before the call, and the library must leave it equal to sizeof info.
  ZebBoardInfo info{};
  info.size = sizeof info;
  EXPECT_EQ(zebGetBoardInfo(handle, &info), ZEB_OK);
  EXPECT_EQ(info.size, sizeof info);
  return info;
}

TEST_F(ComediTest, BoardInfoGivesTheDevicesChannelsAndTheVoltsOfTheRangeInUse) {
  ASSERT_EQ(open(), ZEB_OK);  // comedi_test
  ZebBoardInfo info = infoOf(handle_);
  EXPECT_EQ(info.adChannels, 8);
  EXPECT_EQ(info.daChannels, 8);
  EXPECT_EQ(info.dioPorts, 0);
  EXPECT_EQ(info.flags, ZEB_INFO_AD_VOLTS | ZEB_INFO_DA_VOLTS | ZEB_INFO_STREAMS);
  // comedi_test's timer: 1 us a scan at the fastest, all channels at once.
  EXPECT_EQ(info.streamScansPerSecond, 1e6);
  EXPECT_EQ(info.streamSamplesPerSecond, 8e6);
  EXPECT_EQ((std::array<double, 4>{info.adMin, info.adMax, info.daMin, info.daMax}),
            (std::array<double, 4>{-10, 10, -10, 10}));
  ADSettings settings{};
  settings.bytes[0] = 1;
  // Choosing range 1 narrows only the inputs' volts, to -5..5; the outputs keep -10..10.
  ASSERT_EQ(zebADSetSettings(handle_, &settings), ZEB_OK);
  info = infoOf(handle_);
  EXPECT_EQ((std::array<double, 4>{info.adMin, info.adMax, info.daMin, info.daMax}),
            (std::array<double, 4>{-5, 5, -10, 10}));
}

TEST_F(ComediTest, BoardInfoLeavesTheVoltsUnknownWhereChannelsDisagreeOrTheUnitIsNotVolts) {
  // Channels 0 and 1 of the input have different ranges. The output's single range is not taken as
  // volts either.
  shape(R"({"subdevices": [
      {"type": "ai", "channels": 20, "channel_ranges": [[[-10, 10]], [[0, 10]]]},
      {"type": "ao", "channels": 2, "ranges": [[4, 20, 1]]}]})");
  ASSERT_EQ(open(), ZEB_OK);
  ZebBoardInfo info = infoOf(handle_);
  // The input has 20 channels, but the count is capped at the 16 a scan record can name.
  EXPECT_EQ(info.adChannels, 16);  // what a scan record can name
  EXPECT_EQ(info.daChannels, 2);
  EXPECT_EQ(info.flags, ZEB_INFO_STREAMS) << "no volts; its analog input runs commands";
  EXPECT_EQ((std::array<double, 4>{info.adMin, info.adMax, info.daMin, info.daMax}),
            (std::array<double, 4>{0, 0, 0, 0}));
}

// ---- streaming -------------------------------------------------------------------

// comedi_test's waveforms as the kernel makes them from a sample's time (the
// kernel guest measured them exact): the phase of scan k is (p0 + k T) mod P.
struct Waveform {
  uint64_t maxdata = 65535;
  uint64_t periodUs = 99991;  // not a multiple of a scan period: a lost run shows
  uint64_t phaseUs = 4321;
  uint64_t amplitudeUv = 1'000'000;
  uint64_t spanUv = 20'000'000;  // the -10..10 V range

  // The raw value of a channel at scan number scan, when scans are scanUs apart. p is the phase in
  // µs within the period. a is the amplitude in raw counts: 65535 × 1000000 / 20000000 = 3276.
  // Channels 2 and up stay at half (32767).
  uint64_t raw(unsigned channel, uint64_t scan, uint64_t scanUs) const {
    const uint64_t half = maxdata / 2, a = maxdata * amplitudeUv / spanUv;
    const uint64_t p = (phaseUs + scan * scanUs) % periodUs;
    if (channel >= 2) return half;
    // Channel 1 is a square wave: half - a in the first half-period and half + a in the second,
    // each clamped to 0..maxdata.
    if (channel == 1) return p < periodUs / 2 ? std::max(half, a) - a : std::min(half + a, maxdata);
    // Channel 0 ramps from half - a to half + a over each period. For scan 0 with the defaults, p
    // = 4321 and x = 32767 + 6552 × 4321 / 99991 = 33050, giving a raw value of 29774.
    const uint64_t x = half + 2 * a * p / periodUs;
    return x < a ? 0 : std::min(x - a, maxdata);
  }
};

using zebud::test::streamOf;

// Adds waveform shapes and log filtering to the comedi fixture for the streaming tests.
class ComediStreamTest : public ComediTest {
 protected:
  // comedi_test with a known waveform; extra: more keys of its analog input.
  void waveShape(const Waveform &w, const std::string &extra = "") {
    // extra is placed inside the analog input's object, so it must start with a comma.
    shape(R"({"subdevices": [{"type": "ai", "channels": 8, "reads": 1, "maxdata": )" +
          std::to_string(w.maxdata) + R"(, "period_us": )" + std::to_string(w.periodUs) +
          R"(, "phase_us": )" + std::to_string(w.phaseUs) + extra +
          R"(}, {"type": "ao", "channels": 8}]})");
  }

  // Reads `scans` scans (or until a failure), each checked against the
  // waveform mapped to a sample as zebADScan maps a raw value.
  int readChecked(const ZebStream &stream, const Waveform &w, uint64_t first, uint64_t scans,
                  uint64_t &got) {
    // Each scan holds n consecutive samples, in channel order from lowChannel.
    const unsigned n = stream.highChannel - stream.lowChannel + 1u;
    // The scan period in whole µs: 250000 scans/s gives 4, and 100000 gives 10.
    const auto scanUs = static_cast<uint64_t>(std::llround(1e6 / stream.scansPerSecond));
    const auto scale = zebud::comedi::SampleScale::of(static_cast<unsigned>(w.maxdata));
    std::vector<int16_t> samples(4096 * n);
    got = 0;
    uint64_t wrong = 0;
    while (got < scans) {
      uint32_t read = 0;
      // At most 4096 scans are asked for per read, which is the buffer's size in scans. Each read
      // waits up to 2000 ms.
      auto ask = static_cast<uint32_t>(std::min<uint64_t>(4096, scans - got));
      int status = zebADStreamRead(handle_, samples.data(), ask, &read, 2000);
      // A failing read is returned at once, and got keeps the scans already checked; the overrun
      // test relies on this.
      if (status != ZEB_OK) return status;
      if (read == 0) {
        ADD_FAILURE() << "no scan within 2 s";
        break;
      }
      for (uint32_t s = 0; s < read; ++s) {
        for (unsigned c = 0; c < n; ++c) {
          // The scan number counts from first, across all reads. Sample s of this read is
          // therefore scan first + got + s.
          const uint64_t k = first + got + s;
          const auto raw = static_cast<unsigned>(w.raw(stream.lowChannel + c, k, scanUs));
          const int16_t expected = zebud::comedi::sampleOf(raw, scale);
          // Only the first five mismatches are reported; wrong keeps counting all of them for the
          // final expectation.
          if (samples[s * n + c] != expected && wrong++ < 5) {
            ADD_FAILURE() << "scan " << k << " channel " << stream.lowChannel + c << ": "
                          << samples[s * n + c] << ", comedi_test's waveform gives " << expected;
          }
        }
      }
      got += read;
    }
    EXPECT_EQ(wrong, 0u);
    return ZEB_OK;
  }

  // The calls logged since the last look that start with `what`.
  std::vector<std::string> callsOf(const std::string &what) { return starting(calls(), what); }
  // Keeps the lines that start with what, in order.
  static std::vector<std::string> starting(const std::vector<std::string> &lines,
                                           const std::string &what) {
    std::vector<std::string> found;
    for (const std::string &line : lines) {
      if (line.rfind(what, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

TEST_F(ComediStreamTest, TheRateIsTheTimersRoundedToWholeMicrosecondsAndWrittenBack) {
  ASSERT_EQ(open(), ZEB_OK);
  const std::pair<double, double> cases[] = {
      {250000, 250000}, {300000, 1e6 / 3}, {1e6, 1e6}, {0.5, 0.5}, {7, 1e9 / 142857000}};
  for (auto [asked, runs] : cases) {
    SCOPED_TRACE(std::to_string(asked) + " scans/s");
    ZebStream stream = streamOf(0, 7, asked);
    ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
    EXPECT_DOUBLE_EQ(stream.scansPerSecond, runs);
    // With no buffer size asked for, the buffer is 2 MiB at 16 bytes a scan (8 channels of 2
    // bytes), which is 131072 scans.
    EXPECT_EQ(stream.bufferScans, (2u << 20) / 16) << "comedi's 2 MiB buffer, 16 bytes a scan";
    ASSERT_EQ(zebADStreamStop(handle_), ZEB_OK);
  }
  const Lines log = calls();
  const Lines commands = starting(log, "comedi_command ");
  ASSERT_EQ(commands.size(), 5u);
  // The command is logged as subdevice, scan period in ns, and channel count.
  EXPECT_EQ(commands.front(), "comedi_command 0 4000 8") << "4 us a scan, 8 channels";
  EXPECT_EQ(starting(log, "comedi_cancel").size(), 5u) << "each stop cancels its command";
}

TEST_F(ComediStreamTest, ARateFasterThanTheTimerIsRefusedWithWhatTheDeviceCanDo) {
  ASSERT_EQ(open(), ZEB_OK);
  ZebStream stream = streamOf(2, 5, 2e6);
  StderrCapture err;
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_ARGUMENT);
  // A refused start leaves the caller's rate as it was.
  EXPECT_EQ(stream.scansPerSecond, 2e6) << "a refused start leaves the record";
  ZebStream reversed = streamOf(5, 2, 1000);
  // The reversed range (5..2) is refused with no line of its own: only two lines are expected.
  EXPECT_EQ(zebADStreamStart(handle_, &reversed), ZEB_ERR_ARGUMENT);
  ZebStream past = streamOf(0, 8, 1000);
  EXPECT_EQ(zebADStreamStart(handle_, &past), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(linesOf(err.text()),
            (Lines{"zebud: comedi backend: /dev/comedi0: stream of channels 2-5 at 2000000 "
                   "scans/s refused: the device streams 4 channels at 0.2328306437 to 1000000 "
                   "scans/s",
                   "zebud: comedi backend: /dev/comedi0: stream of channels 0-8 refused: the "
                   "analog input has 8 channels"}));
  // None of the refused starts sent a command to the device.
  EXPECT_EQ(callsOf("comedi_command "), std::vector<std::string>{}) << "nothing started";
}

// A waveform to shape the device with, and extra keys for its analog input.
struct SampleCase {
  const char *name;
  Waveform wave;
  const char *extra;
};

class ComediStreamSamples : public ComediStreamTest,
                            public ::testing::WithParamInterface<SampleCase> {};

// Each streamed sample must equal what zebADScan would give for comedi_test's raw value at that
// scan's time.
TEST_P(ComediStreamSamples, AreComediTestsWaveformAtEachScansTimeMappedAsZebADScanMapsThem) {
  const SampleCase &c = GetParam();
  waveShape(c.wave, c.extra);
  ASSERT_EQ(open(), ZEB_OK);
  ZebStream stream = streamOf(0, 7, 250000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  ASSERT_EQ(stream.scansPerSecond, 250000);
  uint64_t got = 0;
  // 25000 scans at 4 µs each are 0.1 s of the waveform, all checked.
  EXPECT_EQ(readChecked(stream, c.wave, 0, 25000, got), ZEB_OK);  // 0.1 s
  EXPECT_EQ(got, 25000u);
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK);
  EXPECT_EQ(callsOf("comedi_cancel"), std::vector<std::string>{"comedi_cancel 0"});
  // A scan of channels 1-2 alone: the same waveforms by channel.
  ZebStream two = streamOf(1, 2, 100000);
  ASSERT_EQ(zebADStreamStart(handle_, &two), ZEB_OK);
  EXPECT_EQ(readChecked(two, c.wave, 0, 5000, got), ZEB_OK);
}

// The 12-bit case starts at phase 99000, close to the period's end, so the ramp wraps early. The
// 20-bit case (maxdata 2^20 - 1) uses the long-sample key and a short 12347 µs period.
INSTANTIATE_TEST_SUITE_P(
    Samples, ComediStreamSamples,
    ::testing::Values(SampleCase{"SixteenBit", {}, ""},
                      SampleCase{"TwelveBit", {.maxdata = 4095, .phaseUs = 99000}, ""},
                      SampleCase{"TwentyBitInLongSamples",
                                 {.maxdata = 1048575, .periodUs = 12347, .phaseUs = 7},
                                 R"(, "lsampl": true)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ComediStreamTest, AReaderThatFallsBehindTheBufferGetsItsScansThenOneOverrunOfUnknownCount) {
  Waveform wave;
  waveShape(wave);
  ASSERT_EQ(open(), ZEB_OK);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("stream " + std::to_string(round + 1));
    // The buffer is asked for 256 scans. At 4 µs a scan that is about 1 ms of data, and at 16
    // bytes a scan it is 4096 bytes.
    ZebStream stream = streamOf(0, 7, 250000, 256);  // one page: 1 ms of scans
    ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
    EXPECT_EQ(stream.bufferScans, 256u);
    // The 30 ms sleep lets the device produce thousands of scans more than the buffer holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t got = 0;
    // The reader still gets the 256 scans the buffer held, all matching the waveform from scan 0,
    // and the next read reports ZEB_ERR_OVERRUN.
    EXPECT_EQ(readChecked(stream, wave, 0, 100000, got), ZEB_ERR_OVERRUN);
    EXPECT_EQ(got, 256u) << "the scans the buffer held, and no more";
    uint64_t lost = 0;
    EXPECT_EQ(zebADStreamLost(handle_, &lost), ZEB_OK);
    // UINT64_MAX stands for a lost count that is unknown.
    EXPECT_EQ(lost, UINT64_MAX) << "comedi does not count what it lost";
    uint32_t read = 0;
    int16_t samples[8];
    // After an overrun, a read is refused as an argument: the stream has ended. The second round
    // shows that a new start works without a stop in between.
    EXPECT_EQ(zebADStreamRead(handle_, samples, 1, &read, 0), ZEB_ERR_ARGUMENT);
  }
}

TEST_F(ComediStreamTest, ADeviceThatGoesAwayEndsTheStreamToldOnce) {
  ASSERT_EQ(open(), ZEB_OK);
  ZebStream stream = streamOf(0, 3, 10000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  std::vector<int16_t> samples(64 * 4);
  uint32_t read = 0;
  // 64 scans of 4 channels each at 10000 scans/s; the first read waits up to 1 s for any of them.
  ASSERT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 1000), ZEB_OK);
  EXPECT_GT(read, 0u);
  ASSERT_TRUE(standin_.unplug(device_, true));
  StderrCapture err;
  // Once the device goes, the read fails and reports 0 scans read.
  EXPECT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 1000), ZEB_ERR_IO);
  EXPECT_EQ(read, 0u);
  for (int k = 0; k < 3; ++k) {
    // The stream has ended, so later reads are refused as arguments instead of repeating the I/O
    // failure.
    EXPECT_EQ(zebADStreamRead(handle_, samples.data(), 64, &read, 0), ZEB_ERR_ARGUMENT);
  }
  // Stopping the ended stream still succeeds.
  EXPECT_EQ(zebADStreamStop(handle_), ZEB_OK) << "nothing left to stop";
  Lines lines = linesOf(err.text());
  EXPECT_EQ(std::ranges::count(lines,
                               "zebud: comedi backend: /dev/comedi0: the device has gone "
                               "(unplugged, or its driver detached)"),
            1)
      << err.text();
  // Plugs the device back in before the fixture frees it.
  ASSERT_TRUE(standin_.unplug(device_, false));
}

TEST_F(ComediStreamTest, ABufferTheDevicesLimitHoldsSmallerIsSaidOnceAndWrittenBack) {
  waveShape(Waveform{}, R"(, "buffer_max": 65536)");
  ASSERT_EQ(open(), ZEB_OK);
  StderrCapture err;
  for (int round = 0; round < 2; ++round) {
    // 100000 scans are asked for, but the 65536-byte limit holds 65536 / 16 = 4096 scans. The held
    // size is written back, and the line is printed once across both rounds.
    ZebStream stream = streamOf(0, 7, 1000, 100000);
    ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
    EXPECT_EQ(stream.bufferScans, 65536u / 16);
    ASSERT_EQ(zebADStreamStop(handle_), ZEB_OK);
  }
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: a buffer of 100000 scans is held to 4096 by "
            "the device's limit of 65536 bytes (comedi_config --read-buffer, as root, raises "
            "it)\n");
}

TEST_F(ComediStreamTest, AnotherProgramsCommandOrASecondStreamIsRefused) {
  ASSERT_EQ(open(), ZEB_OK);
  // Subdevice 0 is marked as running another program's command, so the start fails with ZEB_ERR_IO
  // and the busy line.
  ASSERT_TRUE(standin_.busy(device_, 0, true));
  StderrCapture err;
  ZebStream stream = streamOf(0, 7, 1000);
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_IO);
  ASSERT_TRUE(standin_.busy(device_, 0, false));
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  // A second start while a stream runs is refused as an argument, with the line naming
  // zebADStreamStop.
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(linesOf(err.text()),
            (Lines{"zebud: comedi backend: /dev/comedi0: subdevice 0 (analog input) is busy: "
                   "another program is using it",
                   "zebud: comedi backend: /dev/comedi0: a stream runs on this board already "
                   "(zebADStreamStop)"}));
  // Freeing the board stops its command.
  calls();
  ASSERT_EQ(zebFreeBoard(handle_), ZEB_OK);
  EXPECT_EQ(callsOf("comedi_cancel"), std::vector<std::string>{"comedi_cancel 0"});
}

TEST_F(ComediStreamTest, ClosingTheLibraryCancelsTheCommandBeforeTheDeviceCloses) {
  ASSERT_EQ(open(), ZEB_OK);
  ZebStream stream = streamOf(0, 7, 1000);
  ASSERT_EQ(zebADStreamStart(handle_, &stream), ZEB_OK);
  calls();
  // zebFree must cancel the running command and only then close the device.
  ASSERT_EQ(zebFree(), ZEB_OK);
  EXPECT_EQ(calls(), (Lines{"comedi_cancel 0", "comedi_close"}));
}

TEST_F(ComediStreamTest, AComedilibWithoutCommandsScansButDoesNotStreamAndSaysSoOnce) {
  // This library build lacks comedi_fileno, which streaming depends on; ordinary scans work
  // without it.
  EnvVar library("ZEBUD_COMEDI_LIBRARY", COMEDI_STANDIN_WITHOUT_COMMANDS);
  ASSERT_EQ(open(), ZEB_OK);
  EXPECT_EQ(infoOf(handle_).flags & ZEB_INFO_STREAMS, 0);
  scan(0, 7);
  StderrCapture err;
  ZebStream stream = streamOf(0, 7, 1000);
  // Both starts are refused, and the line naming the missing function is printed once.
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebADStreamStart(handle_, &stream), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: comedilib has no comedi_fileno: streaming "
            "needs comedilib's commands (install libcomedi0)\n");
}

// ---- EEPROM ------------------------------------------------------------------

class ComediEeprom : public ComediTest {
 protected:
  void SetUp() override {
    std::string bytes;
    // Byte a of the image holds a × 3, truncated to 8 bits, so byte 5 reads 15.
    for (int a = 0; a < 128; ++a) bytes.push_back(static_cast<char>(a * 3));
    writeText(image_, bytes);
    shape(haldenLike(image_));
    // The Varnel board at 0x340 keeps its EEPROM in the memory subdevice, which is subdevice 3
    // here.
    ASSERT_EQ(open(ZEB_BOARD_VARNEL, 0x340), ZEB_OK);
    calls();
  }
  std::string image_ = dir_.file("memory.bin");
};

TEST_F(ComediEeprom, BytesAreTheMemorySubdevicesChannels) {
  uint8_t value = 0;
  ASSERT_EQ(zebGetEEPROM(handle_, 5, &value), ZEB_OK);
  EXPECT_EQ(value, 15);
  ASSERT_EQ(zebSetEEPROM(handle_, 7, 0x42), ZEB_OK);
  ASSERT_EQ(zebGetEEPROM(handle_, 7, &value), ZEB_OK);
  EXPECT_EQ(value, 0x42);
  // Each EEPROM address is one channel of subdevice 3. The written byte is logged in decimal (66
  // is 0x42).
  EXPECT_EQ(calls(), (Lines{"comedi_data_read 3 5 0", "comedi_data_write 3 7 0 66",
                            "comedi_data_read 3 7 0"}));
  // Addresses run 0..127. 128 is refused without calling the device.
  EXPECT_EQ(zebGetEEPROM(handle_, 128, &value), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(zebSetEEPROM(handle_, 128, 0), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(calls(), Lines{});
  ASSERT_EQ(zebFreeBoard(handle_), ZEB_OK);
  // After the board is freed, the memory file holds the written byte.
  EXPECT_EQ(static_cast<uint8_t>(readText(image_)[7]), 0x42);  // the stand-in keeps it
}

TEST_F(ComediEeprom, FailingAccessIsAnIoStatus) {
  // SetUp opened the board without the failing call, so the library is freed and the board is
  // opened again with STANDIN_FAIL set.
  zebFree();
  EnvVar fail("STANDIN_FAIL", "comedi_data_write");
  ASSERT_EQ(open(ZEB_BOARD_VARNEL, 0x340), ZEB_OK);
  StderrCapture err;
  EXPECT_EQ(zebSetEEPROM(handle_, 0, 1), ZEB_ERR_IO);
  EXPECT_EQ(err.text(),
            "zebud: comedi backend: /dev/comedi0: comedi_data_write: Input/output error\n");
}

// ---- handles, closing, tracing -------------------------------------------------

TEST_F(ComediTest, FreeingClosesTheDevicesAndForgetsTheHandles) {
  // Only /dev/comedi0 exists, so both boards must use it.
  EnvVar devices("STANDIN_DEVICES", "/dev/comedi0");
  ASSERT_EQ(open(), ZEB_OK);
  BoardHandle second = 0;
  BoardConfigBlock block = blockAt(0x290);
  // A second board on the same device gets handle 2 and opens the device a second time.
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &second), ZEB_OK);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(zebFreeBoard(handle_), ZEB_OK);
  // A freed handle is refused as ZEB_ERR_HANDLE, both by a scan and by freeing it again.
  scan(0, 0, ZEB_ERR_HANDLE);
  EXPECT_EQ(zebFreeBoard(handle_), ZEB_ERR_HANDLE);
  ASSERT_EQ(zebFree(), ZEB_OK);
  // Each board opened and closed the device once. The second close comes from zebFree, for the
  // board still open.
  EXPECT_EQ(calls(), (Lines{"comedi_open /dev/comedi0", "comedi_open /dev/comedi0", "comedi_close",
                            "comedi_close"}));
}

TEST_F(ComediTest, PortAccessStaysWithTheIoportBackend) {
  ASSERT_EQ(open(), ZEB_OK);
  calls();
  uint8_t value = 0;
  // The comedi backend refuses raw port reads and writes. A refused read reports 0xFF and touches
  // no device.
  EXPECT_EQ(zebInp(0x280, &value), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(value, 0xFF);
  EXPECT_EQ(zebOutp(0x280, 1), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(ComediTest, TraceLinesAreThoseOfEveryBackend) {
  EnvVar trace("ZEBUD_TRACE", dir_.file("trace.log"));
  shape(haldenLike());
  ASSERT_EQ(open(), ZEB_OK);
  scan(0, 15);
  ASSERT_EQ(configure(2), ZEB_OK);
  ASSERT_EQ(zebDIOOutputByte(handle_, 0, 5), ZEB_OK);
  standin_.setByte(device_, 2, 8, 5);
  input(1);
  ASSERT_EQ(convert({{0, 2048}}), ZEB_OK);
  zebFree();
  // Each traced line names the entry point, its arguments, and " = status". zebInitBoard also
  // gives the handle, and zebDAConvertScan lists only the enabled codes.
  EXPECT_EQ(
      linesOf(readText(dir_.file("trace.log"))),
      (Lines{"zebInit 0x591 = 0", "zebInitBoard 19 0x280 = 0 handle 1", "zebADScan 1 0 15 = 0",
             "zebDIOSetConfig 1 0x2 = 0", "zebDIOOutputByte 1 0 0x5 = 0",
             "zebDIOInputByte 1 1 0x5 = 0", "zebDAConvertScan 1 2048 = 0", "zebFree = 0"}));
}

}  // namespace
