// SPDX-License-Identifier: LGPL-2.1-or-later
// "Told once": the front's one rule for the reasons a backend gives with its
// failures, first as a table of calls and what is told, then through the
// entry points on a failing comedi device (the stand-in comedilib) for as
// many passes as a panel makes in a minute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::blockAt;
using testsupport::linesOf;
using testsupport::PrintTo;
using testsupport::ScopedEnv;
using testsupport::StderrCapture;
using Lines = std::vector<std::string>;

// One call: it failed with reason at site, or (reason nullptr) it succeeded there.
struct Event {
  ToldReasons::Site site;
  const char *reason;
};

struct RuleCase {
  const char *what;
  std::vector<Event> events;
  Lines told;
};

class ToldReasonsRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ToldReasonsRule, TellsWhatIsNews) {
  ToldReasons reasons;
  Lines told;
  for (const Event &event : GetParam().events) {
    if (event.reason == nullptr) {
      reasons.succeeded(event.site);
    } else if (reasons.firstTime(event.reason, event.site)) {
      told.emplace_back(event.reason);
    }
  }
  EXPECT_EQ(told, GetParam().told);
}

constexpr ToldReasons::Site kScan = 1, kInput = 2, kOutput = 3;

std::vector<Event> alternating(int passes) {
  std::vector<Event> events;
  for (int k = 0; k < passes; ++k) {
    events.push_back({kScan, "A/D refused"});
    events.push_back({kInput, "no digital input"});
  }
  return events;
}

std::vector<Event> manyReasons(int count) {
  std::vector<Event> events;
  static std::vector<std::string> names;
  for (int k = static_cast<int>(names.size()); k < count; ++k)
    names.push_back("R" + std::to_string(k));
  for (int k = 0; k < count; ++k) events.push_back({kScan, names[static_cast<size_t>(k)].c_str()});
  return events;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToldReasonsRule,
    ::testing::Values(RuleCase{"two reasons alternating on every pass",
                               alternating(1000),
                               {"A/D refused", "no digital input"}},
                      RuleCase{"the same reason again after a success",
                               {{kScan, "EIO"}, {kScan, "EIO"}, {kScan, nullptr}, {kScan, "EIO"}},
                               {"EIO", "EIO"}},
                      RuleCase{"another call's success re-arms nothing",
                               {{kScan, "A/D refused"},
                                {kInput, "no digital input"},
                                {kScan, nullptr},
                                {kInput, "no digital input"},
                                {kScan, "A/D refused"}},
                               {"A/D refused", "no digital input", "A/D refused"}},
                      RuleCase{
                          "one reason from two calls, still failing at one",
                          {{kOutput, "EIO"}, {kInput, "EIO"}, {kOutput, nullptr}, {kOutput, "EIO"}},
                          {"EIO"}},
                      RuleCase{"one reason from two calls, both succeeded since",
                               {{kOutput, "EIO"},
                                {kInput, "EIO"},
                                {kOutput, nullptr},
                                {kInput, nullptr},
                                {kInput, "EIO"}},
                               {"EIO", "EIO"}},
                      RuleCase{"past sixteen reasons the oldest is forgotten and told again",
                               [] {
                                 auto events = manyReasons(17);
                                 events.push_back(events.front());
                                 return events;
                               }(),
                               [] {
                                 Lines told;
                                 for (int k = 0; k < 17; ++k)
                                   told.push_back("R" + std::to_string(k));
                                 told.emplace_back("R0");
                                 return told;
                               }()}),
    testsupport::ByWhat());

// ---- through the entry points ------------------------------------------------

// Haldenview's pass on a comedi device with 8 analog inputs and no digital
// I/O: its scan of 16 inputs is refused and its input byte lacks a
// subdevice, on every pass. Unfixed, that printed both reasons on every
// pass: about 170,000 lines a second on a fast machine.
class FailingDevicePasses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    BoardConfigBlock block = blockAt(0x280);
    ASSERT_EQ(zebInitBoard(ZEB_BOARD_HALDEN, &block, &handle_), ZEB_OK);
  }
  void TearDown() override { zebFree(); }

  int scan(uint8_t high) {
    ADScanRecord record{0, high, {}};
    return zebADScan(handle_, &record, samples_);
  }
  int input() { return zebDIOInputByte(handle_, 1, &byte_); }

  static constexpr const char *kRefused =
      "zebud: comedi backend: /dev/comedi0: A/D scan of channels 0..15 refused: the analog "
      "input has 8 channels";
  static constexpr const char *kNoInput =
      "zebud: comedi backend: /dev/comedi0: the device has no digital-input subdevice";

  ScopedEnv backend_{"ZEBUD_BACKEND", "comedi"};
  ScopedEnv library_{"ZEBUD_COMEDI_LIBRARY", COMEDI_STANDIN};
  ScopedEnv map_{"ZEBUD_COMEDI", std::nullopt};
  ScopedEnv trace_{"ZEBUD_TRACE", std::nullopt};
  ScopedEnv log_{"STANDIN_LOG", std::nullopt};
  ScopedEnv devices_{"STANDIN_DEVICES", std::nullopt};
  ScopedEnv fail_{"STANDIN_FAIL", std::nullopt};
  ScopedEnv inputs_{"STANDIN_AI_CHANNELS", "8"};
  ScopedEnv dio_{"STANDIN_DIO", "none"};
  BoardHandle handle_ = 0;
  int16_t samples_[16] = {};
  uint8_t byte_ = 0;
};

// As many passes as the unfixed library printed lines in a minute, at two a
// pass: a minute of the panel's loop on such a device.
constexpr long kMinuteOfPasses = 170'000L * 60 / 2;
#if defined(__SANITIZE_ADDRESS__)
// A pass costs over a hundred times as much under the address sanitizer; a
// fiftieth of the passes (still 102,000) checks the same there.
constexpr long kPasses = kMinuteOfPasses / 50;
#else
constexpr long kPasses = kMinuteOfPasses;
#endif

TEST_F(FailingDevicePasses, TwoAlternatingReasonsAreToldOnceEachForAMinuteOfPasses) {
  StderrCapture err;
  for (long pass = 0; pass < kPasses; ++pass) {
    if (scan(15) != ZEB_ERR_ARGUMENT || input() != ZEB_ERR_UNSUPPORTED) {
      FAIL() << "pass " << pass << " did not fail as the device does";
    }
  }
  EXPECT_EQ(linesOf(err.text()), (Lines{kRefused, kNoInput}));
}

TEST_F(FailingDevicePasses, AReasonIsToldAgainAfterItsCallSucceeded) {
  StderrCapture err;
  EXPECT_EQ(scan(15), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(input(), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(scan(15), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(scan(7), ZEB_OK);
  // The scan's success is no news for the digital input, still failing.
  EXPECT_EQ(input(), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(scan(15), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(scan(15), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(linesOf(err.text()), (Lines{kRefused, kNoInput, kRefused}));
}

}  // namespace
}  // namespace zebud::test
