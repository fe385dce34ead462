// SPDX-License-Identifier: LGPL-2.1-or-later
// The backend table checked as a whole: every backend ZEBUD_BACKEND can name
// is reachable, and an operation a backend leaves empty answers through the
// entry points as "unsupported", with the usual out values.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::ScopedEnv;
using testsupport::SimTest;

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

template <auto operation>
bool isEmpty(const Backend &backend) {
  return backend.*operation == nullptr;
}

// One entry point per backend operation, called with valid arguments, and
// what it gives back besides its status.
enum class Out { kNothing, kByte, kSamples, kHandle };
struct EntryPoint {
  const char *name;
  bool (*empty)(const Backend &);
  std::function<int()> call;
  Out out = Out::kNothing;
};

class EmptyOperationTest : public SimTest, public ::testing::WithParamInterface<const Backend *> {};

TEST_P(EmptyOperationTest, AnswersUnsupportedWithAnEmptyBusAndZeroSamples) {
  const Backend &backend = *GetParam();
  sim_.write(boardsFile(Json::array()));
  ScopedEnv name("ZEBUD_BACKEND", backend.name);
  if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) GTEST_SKIP() << backend.name << " cannot open here";

  BoardConfigBlock block = blockAt(0x300);
  BoardHandle handle = 0;
  ADSettings settings{};
  ADScanRecord scan{0, 3, {}};
  int16_t samples[4] = {1, 1, 1, 1};
  int32_t codes[16] = {};
  DAScanRecord da{{1}, codes};
  uint8_t byte = 0;
  const std::vector<EntryPoint> entries = {
      {"zebSleep", isEmpty<&Backend::sleep>, [] { return zebSleep(0); }},
      {"zebInp", isEmpty<&Backend::inp>, [&] { return zebInp(0x300, &byte); }, Out::kByte},
      {"zebOutp", isEmpty<&Backend::outp>, [] { return zebOutp(0x300, 0); }},
      {"zebInitBoard", isEmpty<&Backend::initBoard>,
       [&] { return zebInitBoard(ZEB_BOARD_PORTS, &block, &handle); }, Out::kHandle},
      {"zebGetEEPROM", isEmpty<&Backend::getEeprom>, [&] { return zebGetEEPROM(1, 0, &byte); },
       Out::kByte},
      {"zebSetEEPROM", isEmpty<&Backend::setEeprom>, [] { return zebSetEEPROM(1, 0, 0); }},
      {"zebADSetSettings", isEmpty<&Backend::adSetSettings>,
       [&] { return zebADSetSettings(1, &settings); }},
      {"zebADScan", isEmpty<&Backend::adScan>, [&] { return zebADScan(1, &scan, samples); },
       Out::kSamples},
      {"zebDIOSetConfig", isEmpty<&Backend::dioSetConfig>,
       [&] { return zebDIOSetConfig(1, &byte); }},
      {"zebDIOInputByte", isEmpty<&Backend::dioInputByte>,
       [&] { return zebDIOInputByte(1, 1, &byte); }, Out::kByte},
      {"zebDIOOutputByte", isEmpty<&Backend::dioOutputByte>,
       [] { return zebDIOOutputByte(1, 0, 0); }},
      {"zebDAConvertScan", isEmpty<&Backend::daConvertScan>,
       [&] { return zebDAConvertScan(1, &da); }},
      {"zebFreeBoard", isEmpty<&Backend::freeBoard>, [] { return zebFreeBoard(1); }},
  };
  for (const EntryPoint &entry : entries) {
    if (!entry.empty(backend)) continue;
    SCOPED_TRACE(std::string(backend.name) + " " + entry.name);
    byte = 0;
    handle = 7;
    std::fill(std::begin(samples), std::end(samples), int16_t{1});
    EXPECT_EQ(entry.call(), ZEB_ERR_UNSUPPORTED);
    switch (entry.out) {
      case Out::kByte:
        EXPECT_EQ(byte, 0xFF) << "a read not made gives an empty bus";
        break;
      case Out::kSamples:
        EXPECT_EQ(samples[3], 0);
        break;
      case Out::kHandle:
        EXPECT_EQ(handle, 0);
        break;
      case Out::kNothing:
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, EmptyOperationTest, ::testing::ValuesIn(backends()),
                         [](const auto &info) { return std::string(info.param->name); });

}  // namespace
}  // namespace zebud::test
