// SPDX-License-Identifier: LGPL-2.1-or-later
// The backend table checked as a whole: every backend ZEBUD_BACKEND can name
// is reachable, an operation a backend leaves empty answers through the
// entry points as "unsupported", with the usual out values, and every backend
// refuses a stale handle and a handle on the wrong kind of board alike,
// without doing any work for it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "fake_ports.h"
#include "support/files.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::readText;
using testsupport::ScopedEnv;
using testsupport::SimTest;
using testsupport::writeText;

// Names go into a std::string set, so two backends whose names hold the same text count as a
// repeat even when the pointers differ; insert() returning false on its second member marks that
// repeat.
TEST(BackendTable, NamesAreUniqueOpenAndClosePresentSimulationFirst) {
  ASSERT_FALSE(backends().empty());
  EXPECT_STREQ(backends().front()->name, "sim") << "the simulation is the default";
  std::set<std::string> names;
  for (const Backend *backend : backends()) {
    ASSERT_NE(backend->name, nullptr);
    EXPECT_NE(std::string(backend->name), "");
    EXPECT_TRUE(names.insert(backend->name).second) << "two backends named " << backend->name;
    EXPECT_NE(backend->open, nullptr) << backend->name;
    EXPECT_NE(backend->close, nullptr) << backend->name;
  }
}

// A backend that can hand out a board handle must also be able to take it back, or the front would
// keep handles no call can free.
TEST(BackendTable, WhatOpensABoardAlsoFreesIt) {
  for (const Backend *backend : backends()) {
    if (backend->initBoard != nullptr) {
      EXPECT_NE(backend->freeBoard, nullptr) << backend->name;
    }
  }
}

// Each non-null pointer adds 1 to the sum. A backend with start and read but no lost or stop gives
// 2 and fails; only none or all four pass.
TEST(BackendTable, AStreamingBackendOffersAllFourStreamOperations) {
  for (const Backend *backend : backends()) {
    const int present = (backend->adStreamStart != nullptr) + (backend->adStreamRead != nullptr) +
                        (backend->adStreamLost != nullptr) + (backend->adStreamStop != nullptr);
    EXPECT_TRUE(present == 0 || present == 4) << backend->name << ": " << present << " of 4";
  }
}

// One instantiation per member pointer turns the backend.*operation test into a plain function
// that fits EntryPoint::empty.
template <auto operation>
bool isEmpty(const Backend &backend) {
  return backend.*operation == nullptr;
}

// What an entry point gives back besides its status.
enum class Out { kNothing, kByte, kSamples, kHandle, kInfo, kScansRead, kLost };

// One entry point per backend operation, called with valid arguments on a
// handle (which only the board operations use), and the kind of board it
// takes: none for the calls that take no handle, every kind for zebFreeBoard.
struct EntryPoint {
  const char *name;
  bool (*empty)(const Backend &);
  // Calls that take no handle ignore the argument; the board calls pass it straight on.
  std::function<int(BoardHandle)> call;
  Out out = Out::kNothing;
  enum class Takes { kNoHandle, kAnyBoard, kAnalog, kDaq } takes = Takes::kNoHandle;

  // kNoHandle accepts no kind, and only kAnyBoard (zebFreeBoard) accepts a kPorts board, so every
  // board operation counts a ports handle as the wrong kind.
  bool accepts(BoardKind kind) const {
    return takes == Takes::kAnyBoard || (takes == Takes::kAnalog && kind == BoardKind::kAnalog) ||
           (takes == Takes::kDaq && kind == BoardKind::kDaq);
  }
};

// The arguments and out values the calls share, preset so a test sees what changed.
struct Outs {
  BoardConfigBlock block = blockAt(0x300);
  BoardHandle handle = 0;
  ADSettings settings{};
  ADScanRecord scan{0, 3, {}};
  int16_t samples[4] = {1, 1, 1, 1};
  int32_t codes[16] = {};
  DAScanRecord da{{1}, codes};
  uint8_t byte = 0;
  ZebBoardInfo info{};
  ZebStream stream{sizeof(ZebStream), 0, 3, {}, 1000, 0, {}};
  uint32_t scansRead = 0;
  uint64_t lost = 0;

  // Each out value is set away from what expectRefused wants: byte 0 against 0xFF, handle 7
  // against 0, adChannels, scansRead and lost 7 against 0, samples 1 against 0. A passing check
  // therefore proves the entry point wrote the value rather than left it.
  void preset() {
    byte = 0;
    handle = 7;
    std::fill(std::begin(samples), std::end(samples), int16_t{1});
    info = ZebBoardInfo{};
    info.size = sizeof info;
    info.adChannels = 7;
    scansRead = 7;
    lost = 7;
  }

  // The out value after a refused call: an empty bus, zero samples, no handle.
  void expectRefused(Out out) const {
    // Only samples[3], the last of the four preset samples, is checked, so a refused scan must
    // clear the whole buffer for it to pass.
    switch (out) {
      case Out::kByte:
        EXPECT_EQ(byte, 0xFF) << "a read not made gives an empty bus";
        break;
      case Out::kSamples:
        EXPECT_EQ(samples[3], 0);
        break;
      case Out::kHandle:
        EXPECT_EQ(handle, 0);
        break;
      case Out::kInfo:
        EXPECT_EQ(info.adChannels, 0) << "a refused call leaves zeros";
        break;
      case Out::kScansRead:
        EXPECT_EQ(scansRead, 0u) << "a refused read gives no scans";
        break;
      case Out::kLost:
        EXPECT_EQ(lost, 0u) << "a refused call tells of no loss";
        break;
      case Out::kNothing:
        break;
    }
  }
};

// The lambdas capture o by reference, so the returned list must not outlive the Outs it was built
// from. The DIO calls use port 1 to read and port 0 to write, the directions the simulated daq
// board fixes.
std::vector<EntryPoint> entryPoints(Outs &o) {
  using T = EntryPoint::Takes;
  return {
      {"zebSleep", isEmpty<&Backend::sleep>, [](BoardHandle) { return zebSleep(0); }},
      {"zebInp", isEmpty<&Backend::inp>, [&](BoardHandle) { return zebInp(0x300, &o.byte); },
       Out::kByte},
      {"zebOutp", isEmpty<&Backend::outp>, [](BoardHandle) { return zebOutp(0x300, 0); }},
      {"zebInitBoard", isEmpty<&Backend::initBoard>,
       [&](BoardHandle) { return zebInitBoard(ZEB_BOARD_PORTS, &o.block, &o.handle); },
       Out::kHandle},
      {"zebGetEEPROM", isEmpty<&Backend::getEeprom>,
       [&](BoardHandle h) { return zebGetEEPROM(h, 0, &o.byte); }, Out::kByte, T::kAnalog},
      {"zebSetEEPROM", isEmpty<&Backend::setEeprom>,
       [](BoardHandle h) { return zebSetEEPROM(h, 0, 0); }, Out::kNothing, T::kAnalog},
      {"zebADSetSettings", isEmpty<&Backend::adSetSettings>,
       [&](BoardHandle h) { return zebADSetSettings(h, &o.settings); }, Out::kNothing, T::kDaq},
      {"zebADScan", isEmpty<&Backend::adScan>,
       [&](BoardHandle h) { return zebADScan(h, &o.scan, o.samples); }, Out::kSamples, T::kDaq},
      {"zebDIOSetConfig", isEmpty<&Backend::dioSetConfig>,
       [&](BoardHandle h) { return zebDIOSetConfig(h, &o.byte); }, Out::kNothing, T::kDaq},
      {"zebDIOInputByte", isEmpty<&Backend::dioInputByte>,
       [&](BoardHandle h) { return zebDIOInputByte(h, 1, &o.byte); }, Out::kByte, T::kDaq},
      {"zebDIOOutputByte", isEmpty<&Backend::dioOutputByte>,
       [](BoardHandle h) { return zebDIOOutputByte(h, 0, 0); }, Out::kNothing, T::kDaq},
      {"zebDAConvertScan", isEmpty<&Backend::daConvertScan>,
       [&](BoardHandle h) { return zebDAConvertScan(h, &o.da); }, Out::kNothing, T::kDaq},
      {"zebGetBoardInfo", isEmpty<&Backend::boardInfo>,
       [&](BoardHandle h) { return zebGetBoardInfo(h, &o.info); }, Out::kInfo, T::kDaq},
      {"zebADStreamStart", isEmpty<&Backend::adStreamStart>,
       [&](BoardHandle h) { return zebADStreamStart(h, &o.stream); }, Out::kNothing, T::kDaq},
      {"zebADStreamRead", isEmpty<&Backend::adStreamRead>,
       [&](BoardHandle h) { return zebADStreamRead(h, o.samples, 1, &o.scansRead, 0); },
       Out::kScansRead, T::kDaq},
      {"zebADStreamLost", isEmpty<&Backend::adStreamLost>,
       [&](BoardHandle h) { return zebADStreamLost(h, &o.lost); }, Out::kLost, T::kDaq},
      {"zebADStreamStop", isEmpty<&Backend::adStreamStop>,
       [](BoardHandle h) { return zebADStreamStop(h); }, Out::kNothing, T::kDaq},
      {"zebFreeBoard", isEmpty<&Backend::freeBoard>, [](BoardHandle h) { return zebFreeBoard(h); },
       Out::kNothing, T::kAnyBoard},
  };
}

// One instance per entry of backends(), each on the SimTest fixture's boards file.
class EmptyOperationTest : public SimTest, public ::testing::WithParamInterface<const Backend *> {};

TEST_P(EmptyOperationTest, AnswersUnsupportedWithAnEmptyBusAndZeroSamples) {
  const Backend &backend = *GetParam();
  // An empty board list lets the simulation open with nothing to parse or build.
  sim_.write(boardsFile(Json::array()));
  ScopedEnv name("ZEBUD_BACKEND", backend.name);
  // A backend that cannot open here, for want of its hardware or library, is skipped rather than
  // failed.
  if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) GTEST_SKIP() << backend.name << " cannot open here";

  Outs outs;
  for (const EntryPoint &entry : entryPoints(outs)) {
    // Only the operations this backend leaves null are called. The simulation sets every field of
    // its table, so for it the loop makes no call.
    if (!entry.empty(backend)) continue;
    SCOPED_TRACE(std::string(backend.name) + " " + entry.name);
    outs.preset();
    // Handle 1 was never given out, yet the answer must be unsupported: the missing operation is
    // checked before the handle.
    EXPECT_EQ(entry.call(1), ZEB_ERR_UNSUPPORTED);
    outs.expectRefused(entry.out);
  }
}

// Test names come from the backend names, such as EveryBackend/EmptyOperationTest.sim.
INSTANTIATE_TEST_SUITE_P(EveryBackend, EmptyOperationTest, ::testing::ValuesIn(backends()),
                         [](const auto &info) { return std::string(info.param->name); });

// ---- handles ---------------------------------------------------------------

const Backend &backendNamed(const std::string &name) {
  for (const Backend *backend : backends()) {
    if (name == backend->name) return *backend;
  }
  // An unknown name in a HandleCase ends the test with this exception, not a silent pass.
  throw std::invalid_argument("no backend " + name);
}

struct Opening {
  uint8_t type;
  uint16_t base;
  BoardKind kind;
};

// A backend with one board of each kind it opens.
struct HandleCase {
  const char *backend;
  std::vector<Opening> boards;
};

class HandleCheckTest : public SimTest, public ::testing::WithParamInterface<HandleCase> {
 protected:
  // Sets the backend up as its own tests do: the simulation on a boards file,
  // ioport on the fake port operations, comedi on the stand-in comedilib with
  // a memory subdevice for the analog board.
  void SetUp() override {
    std::string name = GetParam().backend;
    set("ZEBUD_BACKEND", name);
    if (name == "sim") {
      // These two boards are the ones the sim HandleCase opens at 0x340 and 0x280. work_ reads the
      // whole boards file, so any save a refused call made would show as changed text.
      sim_.write(boardsFile(Json::array({{{"kind", "analog"}, {"type", 15}, {"base", 0x340}},
                                         {{"kind", "daq"}, {"base", 0x280}}})));
      work_ = [this] { return readText(sim_.boardsPath()); };
    } else if (name == "ioport") {
      // Fresh fake ports, so the counts work_ reports start from nothing for this test.
      fakePorts() = FakePorts{};
      work_ = [] {
        return std::to_string(fakePorts().permits.size()) + " permits, " +
               std::to_string(fakePorts().memory.size()) + " ports written";
      };
    } else if (name == "comedi") {
      writeText(sim_.dir().file("memory.bin"), std::string(128, '\xff'));
      set("ZEBUD_COMEDI_LIBRARY", COMEDI_STANDIN);
      set("ZEBUD_COMEDI", std::nullopt);
      set("STANDIN_LOG", sim_.dir().file("calls.log"));
      set("STANDIN_SHAPE", R"({"subdevices": [{"type": "ai", "channels": 8, "reads": 1},
          {"type": "ao", "channels": 8}, {"type": "memory", "channels": 128, "file": ")" +
                               sim_.dir().file("memory.bin") + R"("}]})");
      for (const char *unset : {"STANDIN_DEVICES", "STANDIN_FAIL"}) set(unset, std::nullopt);
      work_ = [this] { return readText(sim_.dir().file("calls.log")); };
    }
  }

  // Held by pointer, each ScopedEnv keeps its address as the vector grows and lives as long as the
  // fixture.
  void set(const char *name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // What the backend has done to its boards so far: the boards file, the
  // ports the fake port operations saw, the stand-in's log of device calls.
  std::function<std::string()> work_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_P(HandleCheckTest, StaleAndWrongKindHandlesAreRefusedBeforeTheBackendIsAsked) {
  const HandleCase &c = GetParam();
  const Backend &backend = backendNamed(c.backend);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);

  // Handles count from 1 in the order the boards opened.
  std::vector<std::pair<BoardHandle, BoardKind>> open;
  // Opening in the listed order: for sim the ports board gets 1, the analog board 2 and the daq
  // board 3.
  for (const Opening &board : c.boards) {
    BoardConfigBlock block = blockAt(board.base);
    BoardHandle handle = 0;
    ASSERT_EQ(zebInitBoard(board.type, &block, &handle), ZEB_OK) << int(board.type);
    EXPECT_EQ(handle, open.size() + 1);
    open.emplace_back(handle, board.kind);
  }
  // A freed handle is given to the next board, then freed again: stale.
  BoardConfigBlock block = blockAt(c.boards.front().base);
  BoardHandle stale = 0;
  ASSERT_EQ(zebInitBoard(c.boards.front().type, &block, &stale), ZEB_OK);
  ASSERT_EQ(zebFreeBoard(stale), ZEB_OK);
  BoardHandle again = 0;
  ASSERT_EQ(zebInitBoard(c.boards.front().type, &block, &again), ZEB_OK);
  EXPECT_EQ(again, stale);
  ASSERT_EQ(zebFreeBoard(again), ZEB_OK);

  // Taken after every opening and freeing, so only the refused calls below can change it.
  const std::string before = work_();
  Outs outs;
  for (const EntryPoint &entry : entryPoints(outs)) {
    if (entry.takes == EntryPoint::Takes::kNoHandle) continue;
    // A null operation answers unsupported whatever the handle, matching the order the previous
    // test relies on; otherwise a bad handle gives ZEB_ERR_HANDLE.
    const int noSuchHandle = entry.empty(backend) ? ZEB_ERR_UNSUPPORTED : ZEB_ERR_HANDLE;
    const BoardHandle neverGiven = 999;
    // Three handles no board holds: the freed one, 0, and a number never issued.
    for (BoardHandle handle : {stale, BoardHandle{0}, neverGiven}) {
      SCOPED_TRACE(std::string(entry.name) + " on handle " + std::to_string(handle));
      outs.preset();
      EXPECT_EQ(entry.call(handle), noSuchHandle);
      outs.expectRefused(entry.out);
    }
    // Each live board of a kind the entry does not take, such as zebGetEEPROM on the daq handle,
    // must be refused as unsupported, not as a bad handle. zebFreeBoard takes every kind and is
    // skipped here.
    for (auto [handle, kind] : open) {
      if (entry.accepts(kind)) continue;
      SCOPED_TRACE(std::string(entry.name) + " on handle " + std::to_string(handle) +
                   " of another kind");
      outs.preset();
      EXPECT_EQ(entry.call(handle), ZEB_ERR_UNSUPPORTED);
      outs.expectRefused(entry.out);
    }
  }
  EXPECT_EQ(work_(), before) << "a refused handle reached the board";

  // The boards refused for their kind are still open, until freed once.
  for (auto [handle, kind] : open) {
    EXPECT_EQ(zebFreeBoard(handle), ZEB_OK) << handle;
    EXPECT_EQ(zebFreeBoard(handle), ZEB_ERR_HANDLE) << handle;
  }
  EXPECT_EQ(zebFree(), ZEB_OK);
}

// The ioport case has only a ports board, so every board operation meets only the wrong-kind path;
// the comedi case has no ports board.
INSTANTIATE_TEST_SUITE_P(
    EveryBackend, HandleCheckTest,
    ::testing::Values(HandleCase{"sim",
                                 {{ZEB_BOARD_PORTS, 0, BoardKind::kPorts},
                                  {ZEB_BOARD_VARNEL, 0x340, BoardKind::kAnalog},
                                  {ZEB_BOARD_HALDEN, 0x280, BoardKind::kDaq}}},
                      HandleCase{"ioport", {{ZEB_BOARD_PORTS, 0x300, BoardKind::kPorts}}},
                      HandleCase{"comedi",
                                 {{ZEB_BOARD_VARNEL, 0x340, BoardKind::kAnalog},
                                  {ZEB_BOARD_HALDEN, 0x280, BoardKind::kDaq}}}),
    [](const auto &info) { return std::string(info.param.backend); });

class LibraryHandlesTest : public SimTest {};

TEST_F(LibraryHandlesTest, FreeingTheLibraryLeavesNoHandleForTheNextOpening) {
  open(boardsFile(Json::array({{{"kind", "daq"}, {"base", 0x280}}})));
  BoardConfigBlock block = blockAt(0x280);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle), ZEB_OK);
  // After zebFree and a fresh zebInit on the same boards file, the old handle must be refused even
  // though its number, 1, is about to be issued again.
  ASSERT_EQ(zebFree(), ZEB_OK);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  uint8_t byte = 0;
  EXPECT_EQ(zebDIOInputByte(handle, 1, &byte), ZEB_ERR_HANDLE);
  BoardHandle next = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &next), ZEB_OK);
  // Numbering restarts at 1, so the library's table of handles does not survive zebFree.
  EXPECT_EQ(next, 1);
}

}  // namespace
}  // namespace zebud::test
