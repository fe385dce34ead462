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

namespace {

using zebud::ioportBackend;

// Collects what the backend prints on standard error.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE *file_;
  int saved_;
};

class IoportBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    fakePorts() = FakePorts{};
    ASSERT_EQ(ioportBackend.open(), ZEB_OK);
  }
  void TearDown() override { ioportBackend.close(); }
};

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
  int error;
  bool root;
  const char *hint;
};

TEST_F(IoportBackend, RefusedAccessPrintsOneLineWithTheCauseAndLooksLikeNoBoard) {
  const RefusalCase cases[] = {
      {EPERM, false, "you probably have to be root (or grant the program CAP_SYS_RAWIO)"},
      {EPERM, true, "lockdown forbids port access"},
      {ENOSYS, false, "no I/O port access"},
  };
  for (const auto &c : cases) {
    ioportBackend.close();
    fakePorts() = FakePorts{};
    fakePorts().refuse = c.error;
    fakePorts().root = c.root;
    ASSERT_EQ(ioportBackend.open(), ZEB_OK);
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
}

TEST_F(IoportBackend, OnlyGenericPortAccessOpensABoard) {
  BoardConfigBlock block{};
  block.base = 0x300;
  BoardHandle handle = 0;
  EXPECT_EQ(ioportBackend.initBoard(ZEB_BOARD_PORTS, block, &handle), ZEB_OK);
  for (uint8_t type : {ZEB_BOARD_VARNEL, ZEB_BOARD_KESTRIN, ZEB_BOARD_MOBREY, ZEB_BOARD_HALDEN}) {
    EXPECT_NE(ioportBackend.initBoard(type, block, &handle), ZEB_OK) << int(type);
  }
  uint8_t value = 0;
  EXPECT_NE(ioportBackend.getEeprom(1, 0, &value), ZEB_OK);
  EXPECT_NE(ioportBackend.setEeprom(1, 0, 0), ZEB_OK);
}

}  // namespace
