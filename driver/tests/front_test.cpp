// SPDX-License-Identifier: LGPL-2.1-or-later
// The C entry points: version codes per build, backend choice, the closed
// library, argument checks and the trace file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/capture.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::linesOf;
using testsupport::readText;
using testsupport::ScopedEnv;
using testsupport::SimTest;
using testsupport::StderrCapture;

// One of the built shared libraries, loaded with its own library state.
class SharedLib {
 public:
  // RTLD_NOW makes a library with unresolved symbols fail here, and RTLD_LOCAL keeps its symbols
  // out of the global scope, so each loaded build keeps its own state apart from the linked-in
  // library; on failure the handle stays null and dlerror() tells why.
  explicit SharedLib(const std::string &name)
      : handle_(
            ::dlopen((std::string(ZEBUD_LIB_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  // Copying is deleted because two copies would each dlclose the same handle in their destructors.
  SharedLib(const SharedLib &) = delete;
  SharedLib &operator=(const SharedLib &) = delete;
  ~SharedLib() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  // Returns null when the symbol is not exported, which ExportTest relies on; callers check
  // loaded() first.
  template <class Fn>
  Fn *get(const char *symbol) const {
    return reinterpret_cast<Fn *>(::dlsym(handle_, symbol));
  }

 private:
  void *handle_;
};

// The smallest simulation boards file: a single serial board at base 0x300, for tests that need an
// openable library but no particular board.
Json oneSerialBoard() {
  return boardsFile(Json::array({{{"kind", "serial"}, {"base", 0x300}}}));
}

// A built library file and the only version code its zebInit accepts.
struct Build {
  const char *file;
  unsigned code;
};

const Build kBuilds[] = {{"libzebud.so", ZEB_VERSION_PORTWISE},
                         {"libzebud52.so", ZEB_VERSION_HALDEN},
                         {"libzebud56.so", ZEB_VERSION_CALVIEW}};

class VersionTest : public SimTest, public testing::WithParamInterface<Build> {};

// Each build is offered every code in kBuilds plus 0; only its own code opens the library.
TEST_P(VersionTest, EachBuildAcceptsOnlyItsOwnCode) {
  const Build &build = GetParam();
  sim_.write(oneSerialBoard());
  SharedLib lib(build.file);
  ASSERT_TRUE(lib.loaded()) << build.file << ": " << ::dlerror();
  auto init = lib.get<int(unsigned)>("zebInit");
  auto free = lib.get<int()>("zebFree");
  ASSERT_NE(init, nullptr);
  ASSERT_NE(free, nullptr);
  for (const Build &other : kBuilds) {
    int expected = other.code == build.code ? ZEB_OK : ZEB_ERR_VERSION;
    EXPECT_EQ(init(other.code), expected) << build.file << " given " << std::hex << other.code;
    // Freeing after the one successful init closes the library again, so later codes are each
    // tried on a closed library and the build is left closed.
    if (expected == ZEB_OK) {
      EXPECT_EQ(free(), ZEB_OK);
    }
  }
  EXPECT_EQ(init(0), ZEB_ERR_VERSION) << build.file;
}

INSTANTIATE_TEST_SUITE_P(Builds, VersionTest, testing::ValuesIn(kBuilds), [](const auto &info) {
  std::string name = info.param.file;  // "libzebud52.so" -> "libzebud52"
  return name.substr(0, name.find('.'));
});

// The two rejected names are C++ mangled symbols inside namespace zebud: internal code must not be
// reachable through dlsym, while the C entry points are.
TEST(ExportTest, OnlyTheEntryPointsAreExported) {
  SharedLib lib("libzebud.so");
  ASSERT_TRUE(lib.loaded());
  EXPECT_NE(lib.get<int()>("zebFree"), nullptr);
  EXPECT_EQ(lib.get<void>("_ZN5zebud15acceptedVersionEv"), nullptr);
  EXPECT_EQ(lib.get<void>("_ZN5zebud10simBackendE"), nullptr);
}

class BackendChoiceTest : public SimTest {};

class SimBackendNameTest : public BackendChoiceTest,
                           public testing::WithParamInterface<const char *> {};

// An unset-looking empty ZEBUD_BACKEND and the explicit name "sim" must both select the
// simulation.
TEST_P(SimBackendNameTest, SimByNameOrByDefault) {
  const char *name = GetParam();
  sim_.write(oneSerialBoard());
  ScopedEnv backend("ZEBUD_BACKEND", name);
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK) << '"' << name << '"';
  EXPECT_EQ(zebFree(), ZEB_OK);
}

INSTANTIATE_TEST_SUITE_P(Names, SimBackendNameTest, testing::Values("sim", ""),
                         [](const auto &info) {
                           // An empty string cannot be a test name, so that case is called
                           // "Empty".
                           return std::string(*info.param ? info.param : "Empty");
                         });

// An unknown backend name fails zebInit with one stderr line that names the value and lists the
// known backends, and the library stays closed afterwards.
TEST_F(BackendChoiceTest, UnknownNameFailsWithOneLine) {
  sim_.write(oneSerialBoard());
  ScopedEnv backend("ZEBUD_BACKEND", "foo");
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  std::string err = capture.text();
  EXPECT_TRUE(err.starts_with("zebud: unknown backend \"foo\" in ZEBUD_BACKEND (known: sim"))
      << err;
  EXPECT_EQ(linesOf(err).size(), 1u) << err;
  uint8_t value = 0;
  EXPECT_EQ(zebInp(0x300, &value), ZEB_ERR_NOT_OPEN);
}

// Every operation but zebInit, with valid arguments, on a board handle 1.
struct Operation {
  const char *name;
  std::function<int()> call;
};

// The arguments live in statics so capture-free lambdas can use them and they outlive the returned
// vector; byte and samples are captured by reference, so the caller's variables must outlive every
// call. Board calls use handle 1, and zebFreeBoard and zebFree come last.
std::vector<Operation> everyOperation(uint8_t &byte, int16_t (&samples)[16]) {
  static const BoardConfigBlock block = blockAt(0x300);
  static const ADSettings settings{};
  static const ADScanRecord scan{0, 15, {}};
  static int32_t codes[16] = {};
  static const DAScanRecord da{{1, 1, 1, 1}, codes};
  static BoardHandle handle;
  return {
      {"zebInitBoard", [] { return zebInitBoard(ZEB_BOARD_PORTS, &block, &handle); }},
      {"zebSleep", [] { return zebSleep(1); }},
      {"zebInp", [&] { return zebInp(0x300, &byte); }},
      {"zebOutp", [] { return zebOutp(0x300, 1); }},
      {"zebGetEEPROM", [&] { return zebGetEEPROM(1, 0, &byte); }},
      {"zebSetEEPROM", [] { return zebSetEEPROM(1, 0, 0); }},
      {"zebADSetSettings", [] { return zebADSetSettings(1, &settings); }},
      {"zebADScan", [&] { return zebADScan(1, &scan, samples); }},
      {"zebDIOSetConfig", [&] { return zebDIOSetConfig(1, &byte); }},
      {"zebDIOInputByte", [&] { return zebDIOInputByte(1, 1, &byte); }},
      {"zebDIOOutputByte", [] { return zebDIOOutputByte(1, 0, 0); }},
      {"zebDAConvertScan", [] { return zebDAConvertScan(1, &da); }},
      {"zebFreeBoard", [] { return zebFreeBoard(1); }},
      {"zebFree", [] { return zebFree(); }},
  };
}

class ClosedLibraryTest : public SimTest {};

class NeverOrNoLongerOpenTest : public ClosedLibraryTest,
                                public testing::WithParamInterface<bool> {};

// With false the library was never opened; with true it was opened and freed; in both states every
// call, zebFree included, must answer ZEB_ERR_NOT_OPEN.
TEST_P(NeverOrNoLongerOpenTest, EveryOperationSaysNotOpen) {
  const bool afterFree = GetParam();
  sim_.write(oneSerialBoard());
  if (afterFree) {
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    ASSERT_EQ(zebFree(), ZEB_OK);
  }
  uint8_t byte = 0;
  int16_t samples[16];
  for (const Operation &op : everyOperation(byte, samples)) {
    EXPECT_EQ(op.call(), ZEB_ERR_NOT_OPEN) << op.name;
  }
}

INSTANTIATE_TEST_SUITE_P(States, NeverOrNoLongerOpenTest, testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "AfterFree" : "BeforeInit");
});

// Even when closed, out values are filled: bytes read as 0xFF like a bus with no board, and a scan
// of channels 2 to 5 zeroes exactly 5 - 2 + 1 = 4 samples, indices 0 to 3, leaving index 4
// untouched.
TEST_F(ClosedLibraryTest, OutValuesAreAnEmptyBusAndZeroSamples) {
  uint8_t value = 0;
  EXPECT_EQ(zebInp(0x300, &value), ZEB_ERR_NOT_OPEN);
  EXPECT_EQ(value, 0xFF);
  value = 0;
  EXPECT_EQ(zebGetEEPROM(1, 0, &value), ZEB_ERR_NOT_OPEN);
  EXPECT_EQ(value, 0xFF);
  value = 0;
  EXPECT_EQ(zebDIOInputByte(1, 1, &value), ZEB_ERR_NOT_OPEN);
  EXPECT_EQ(value, 0xFF);
  int16_t samples[16];
  std::fill(std::begin(samples), std::end(samples), int16_t{0x5555});
  ADScanRecord scan{2, 5, {}};
  EXPECT_EQ(zebADScan(1, &scan, samples), ZEB_ERR_NOT_OPEN);
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[3], 0);
  EXPECT_EQ(samples[4], 0x5555) << "wrote past the scanned channels";
}

TEST_F(ClosedLibraryTest, InitStatusOfTheFileIsReturnedAndLeavesItClosed) {
  Json doc = oneSerialBoard();
  // 0x107 keeps only its low byte, so zebInit returns 7.
  doc["init_status"] = 0x107;  // only the low 8 bits count
  sim_.write(doc);
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), 7);
  uint8_t value;
  // A nonzero init status leaves the library closed.
  EXPECT_EQ(zebInp(0x300, &value), ZEB_ERR_NOT_OPEN);
}

class OpenLibraryTest : public SimTest {};

// The library and a daq board are really open, so a null pointer cannot be hidden behind
// ZEB_ERR_NOT_OPEN or a bad handle; every case must give ZEB_ERR_ARGUMENT.
TEST_F(OpenLibraryTest, NullPointersAreArgumentErrors) {
  open(boardsFile(Json::array({{{"kind", "daq"}, {"base", 0x280}}})));
  BoardConfigBlock block = blockAt(0x280);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle), ZEB_OK);
  ADScanRecord scan{0, 3, {}};
  int16_t samples[16];
  DAScanRecord noCodes{{1}, nullptr};
  struct Case {
    const char *name;
    int status;
  };
  // Each call runs while the array is initialised, in the listed order; noCodes has a record but a
  // null codes pointer.
  const Case cases[] = {
      {"zebInitBoard block", zebInitBoard(ZEB_BOARD_HALDEN, nullptr, &handle)},
      {"zebInitBoard handle", zebInitBoard(ZEB_BOARD_HALDEN, &block, nullptr)},
      {"zebInp", zebInp(0x300, nullptr)},
      {"zebGetEEPROM", zebGetEEPROM(handle, 0, nullptr)},
      {"zebADSetSettings", zebADSetSettings(handle, nullptr)},
      {"zebADScan record", zebADScan(handle, nullptr, samples)},
      {"zebADScan samples", zebADScan(handle, &scan, nullptr)},
      {"zebDIOSetConfig", zebDIOSetConfig(handle, nullptr)},
      {"zebDIOInputByte", zebDIOInputByte(handle, 1, nullptr)},
      {"zebDAConvertScan record", zebDAConvertScan(handle, nullptr)},
      {"zebDAConvertScan codes", zebDAConvertScan(handle, &noCodes)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.status, ZEB_ERR_ARGUMENT) << c.name;
}

// A repeated zebInit with the open library's own code succeeds without closing the board opened
// before it, which zebFreeBoard then proves; a different code is still refused.
TEST_F(OpenLibraryTest, SecondInitKeepsTheOpenBoards) {
  open(oneSerialBoard());
  BoardConfigBlock block = blockAt(0);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_PORTS, &block, &handle), ZEB_OK);
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(zebInit(ZEB_VERSION_CALVIEW), ZEB_ERR_VERSION);
  EXPECT_EQ(zebFreeBoard(handle), ZEB_OK);
}

class TraceTest : public SimTest {
 protected:
  // The trace file sits in the simulation's directory.
  std::string traceFile_ = sim_.dir().file("trace.txt");
};

// Each call writes one line: its name, its arguments in hex or decimal as shown, then "= status"
// for calls that return one; zebOutp, zebInp and zebSleep lines carry no status.
TEST_F(TraceTest, OneLinePerCallInItsExactForm) {
  ScopedEnv trace("ZEBUD_TRACE", traceFile_);
  Json serial = {{"kind", "serial"}, {"base", 0x300}, {"eeprom_write_ms", 5}};
  Json varnel = {{"kind", "analog"}, {"type", 15}, {"base", 0x340}, {"eeprom", {10}}};
  Json daq = {{"kind", "daq"}, {"base", 0x280}, {"dio_in", "loopback"}};
  open(boardsFile(Json::array({serial, varnel, daq})));

  uint8_t byte = 0;
  zebOutp(0x305, 0x7f);
  zebOutp(0x304, 0x85);
  // The two reads of 0x304 around zebSleep(5) must trace different values, 0x80 then 0x0.
  zebInp(0x304, &byte);
  zebSleep(5);
  zebInp(0x304, &byte);
  // No board sits at 0x3f0, so the read traces 0xff.
  zebInp(0x3f0, &byte);
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle analog = 0, halden = 0;
  zebInitBoard(ZEB_BOARD_VARNEL, &block, &analog);
  zebGetEEPROM(analog, 0, &byte);
  zebSetEEPROM(analog, 0x7f, 1);
  // Address 0x80 fails with status 5 and traces the 0xff left in byte.
  zebGetEEPROM(analog, 0x80, &byte);
  block.base = 0x280;
  zebInitBoard(ZEB_BOARD_HALDEN, &block, &halden);
  // A failed zebInitBoard traces its status and no handle.
  zebInitBoard(ZEB_BOARD_KESTRIN, &block, &analog);
  ADSettings settings{};
  zebADSetSettings(halden, &settings);
  ADScanRecord scan{0, 15, {}};
  int16_t samples[16];
  zebADScan(halden, &scan, samples);
  byte = 0;
  zebDIOSetConfig(halden, &byte);
  zebDIOOutputByte(halden, 0, 5);
  zebDIOInputByte(halden, 1, &byte);
  int32_t codes[16] = {2048, 4095};
  DAScanRecord da{{1, 1}, codes};
  zebDAConvertScan(halden, &da);
  zebFreeBoard(halden);
  zebFree();
  // A call after zebFree is still traced, though the library is closed.
  zebInp(0x300, &byte);

  const std::vector<std::string> expected = {
      "zebInit 0x591 = 0",
      "zebOutp 0x305 0x7f",
      "zebOutp 0x304 0x85",
      "zebInp 0x304 0x80",
      "zebSleep 5",
      "zebInp 0x304 0x0",
      "zebInp 0x3f0 0xff",
      "zebInitBoard 15 0x340 = 0 handle 1",
      "zebGetEEPROM 1 0x0 0xa = 0",
      "zebSetEEPROM 1 0x7f 0x1 = 0",
      "zebGetEEPROM 1 0x80 0xff = 5",
      "zebInitBoard 19 0x280 = 0 handle 2",
      "zebInitBoard 16 0x280 = 3",
      "zebADSetSettings 2 = 0",
      "zebADScan 2 0 15 = 0",
      "zebDIOSetConfig 2 0x0 = 0",
      "zebDIOOutputByte 2 0 0x5 = 0",
      "zebDIOInputByte 2 1 0x5 = 0",
      "zebDAConvertScan 2 2048 4095 = 0",
      "zebFreeBoard 2 = 0",
      "zebFree = 0",
      "zebInp 0x300 0xff",
  };
  std::string text = readText(traceFile_);
  EXPECT_EQ(linesOf(text), expected);
  // The last line is ended by a newline too.
  EXPECT_TRUE(text.ends_with("\n"));
}

// ZEBUD_TRACE is read again at each zebInit: the first session stays in the first file, and the
// second session goes only to the second.
TEST_F(TraceTest, FileIsChosenAgainAtEachInit) {
  sim_.write(oneSerialBoard());
  std::string second = sim_.dir().file("second.txt");
  {
    ScopedEnv trace("ZEBUD_TRACE", traceFile_);
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    ASSERT_EQ(zebFree(), ZEB_OK);
  }
  {
    ScopedEnv trace("ZEBUD_TRACE", second);
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    zebSleep(0);
  }
  EXPECT_EQ(linesOf(readText(traceFile_)),
            (std::vector<std::string>{"zebInit 0x591 = 0", "zebFree = 0"}));
  EXPECT_EQ(linesOf(readText(second)),
            (std::vector<std::string>{"zebInit 0x591 = 0", "zebSleep 0"}));
}

// A trace path in a missing folder gives a single stderr warning that names the path, though
// several calls follow, and the calls themselves still succeed.
TEST_F(TraceTest, UnwritableTraceFileWarnsOnceAndCallsStillWork) {
  sim_.write(oneSerialBoard());
  ScopedEnv trace("ZEBUD_TRACE", sim_.dir().file("no/such/folder/trace.txt"));
  StderrCapture capture;
  int status = zebInit(ZEB_VERSION_PORTWISE);
  uint8_t byte = 0;
  zebOutp(0x300, 0);
  int read = zebInp(0x304, &byte);
  std::string err = capture.text();
  EXPECT_EQ(status, ZEB_OK);
  EXPECT_EQ(read, ZEB_OK);
  ASSERT_EQ(linesOf(err).size(), 1u) << err;
  EXPECT_NE(err.find("no/such/folder/trace.txt"), std::string::npos) << err;
}

}  // namespace
}  // namespace zebud::test
