// SPDX-License-Identifier: LGPL-2.1-or-later
// The ioport backend against fake port operations (fake_ports.cpp is linked in
// place of the real ones): no test touches a real I/O port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "fake_ports.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/env.h"

namespace {

using zebud::ioportBackend;

using testsupport::PrintTo;
using testsupport::StderrCapture;

// The fake state is reset before open so each test sees only its own permit requests and port
// writes; close in TearDown gives back whatever blocks the test asked for.
class IoportBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    fakePorts() = FakePorts{};
    ASSERT_EQ(ioportBackend.open(), ZEB_OK);
  }
  void TearDown() override { ioportBackend.close(); }
};

// Access is requested in aligned blocks of eight ports: 0x304 and 0x305 both round down to 0x300,
// so they share one request, while 0x308 starts the next block.
TEST_F(IoportBackend, AsksForExactlyTheEightPortBlockOfAnAccessOnce) {
  uint8_t value = 0;
  fakePorts().memory[0x305] = 0x42;
  EXPECT_EQ(ioportBackend.outp(0x304, 0x10), ZEB_OK);
  EXPECT_EQ(ioportBackend.inp(0x305, &value), ZEB_OK);
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(ioportBackend.outp(0x308, 1), ZEB_OK);
  const std::vector<PermitCall> expected{{0x300, 8, true}, {0x308, 8, true}};
  EXPECT_EQ(fakePorts().permits, expected);
  EXPECT_EQ(fakePorts().memory[0x304], 0x10);
}

// Close releases each granted block with on set to false.
TEST_F(IoportBackend, GivesEveryBlockBackAtClose) {
  uint8_t value;
  ioportBackend.inp(0x2f8, &value);
  ioportBackend.inp(0x300, &value);
  fakePorts().permits.clear();
  ioportBackend.close();
  const std::vector<PermitCall> expected{{0x2f8, 8, false}, {0x300, 8, false}};
  EXPECT_EQ(fakePorts().permits, expected);
}

struct RefusalCase {
  const char *what;
  int error;
  bool root;
  const char *hint;
};

// The refusal errno and the root answer are set before open, so every permit request in the test
// fails.
class RefusedAccess : public IoportBackend, public testing::WithParamInterface<RefusalCase> {
 protected:
  void SetUp() override {
    fakePorts() = FakePorts{};
    fakePorts().refuse = GetParam().error;
    fakePorts().root = GetParam().root;
    ASSERT_EQ(ioportBackend.open(), ZEB_OK);
  }
};

// A refused block is reported once on stderr with a cause matching errno and root; 0x305 shares
// the refused block 0x300 and is not asked again, while 0x310 is a new block, which makes two
// requests.
TEST_P(RefusedAccess, PrintsOneLineWithTheCauseAndLooksLikeNoBoard) {
  const RefusalCase &c = GetParam();
  StderrCapture err;
  uint8_t value = 0;
  EXPECT_NE(ioportBackend.inp(0x304, &value), ZEB_OK);
  EXPECT_EQ(value, 0xFF) << "a refused read must look like a board that does not answer";
  EXPECT_NE(ioportBackend.outp(0x305, 1), ZEB_OK);
  EXPECT_NE(ioportBackend.inp(0x310, &value), ZEB_OK);
  std::string text = err.text();
  EXPECT_EQ(text.rfind("zebud: no access to I/O ports 0x300-0x307: ", 0), 0u) << text;
  EXPECT_NE(text.find(c.hint), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "reported once: " << text;
  // A refused block is not asked again.
  EXPECT_EQ(fakePorts().permits.size(), 2u);
  EXPECT_TRUE(fakePorts().memory.empty()) << "nothing may reach a port without permission";
}

// EPERM gives different hints for non-root and root callers, and ENOSYS gives its own hint.
INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedAccess,
    testing::Values(
        RefusalCase{"not root", EPERM, false,
                    "you probably have to be root (or grant the program CAP_SYS_RAWIO)"},
        RefusalCase{"root under lockdown", EPERM, true, "lockdown forbids port access"},
        RefusalCase{"no port access at all", ENOSYS, false, "no I/O port access"}),
    testsupport::ByWhat());

// Only ZEB_BOARD_PORTS opens on this backend, and it replaces the preset kDaq kind with kPorts;
// every analog and daq board type is refused.
TEST_F(IoportBackend, OnlyGenericPortAccessOpensABoard) {
  BoardConfigBlock block{};
  block.base = 0x300;
  zebud::OpenedBoard opened{zebud::BoardKind::kDaq, &block};
  EXPECT_EQ(ioportBackend.initBoard(ZEB_BOARD_PORTS, block, opened), ZEB_OK);
  EXPECT_EQ(opened.kind, zebud::BoardKind::kPorts);
  for (uint8_t type : {ZEB_BOARD_VARNEL, ZEB_BOARD_KESTRIN, ZEB_BOARD_MOBREY, ZEB_BOARD_HALDEN}) {
    EXPECT_NE(ioportBackend.initBoard(type, block, opened), ZEB_OK) << int(type);
  }
}

// The EEPROMs of the analog boards are reached through a handle only the
// simulation gives: through the entry points they are unsupported here.
TEST(IoportEntryPoints, AnalogEepromIsUnsupported) {
  // This test has no fixture, so it picks the ioport backend through the environment, clears
  // ZEBUD_TRACE and resets the fake ports itself.
  testsupport::ScopedEnv backend("ZEBUD_BACKEND", "ioport");
  testsupport::ScopedEnv trace("ZEBUD_TRACE", std::nullopt);
  fakePorts() = FakePorts{};
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(1, 0, &value), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(value, 0xFF);
  EXPECT_EQ(zebSetEEPROM(1, 0, 0), ZEB_ERR_UNSUPPORTED);
  EXPECT_EQ(zebFree(), ZEB_OK);
}

}  // namespace
