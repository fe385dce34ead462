// SPDX-License-Identifier: LGPL-2.1-or-later
// zebSetMessageHandler and zebPrintMessage: the library's messages reach a
// program's handler in place of standard error, on the calling thread, and
// the handler can still write the usual line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::boardsFile;
using testsupport::Json;
using testsupport::ScopedEnv;
using testsupport::SimTest;
using testsupport::StderrCapture;
using Lines = std::vector<std::string>;

// What a handler saw: each message, and the thread it came on.
struct Received {
  Lines messages;
  std::vector<std::thread::id> threads;
  bool alsoPrint = false;
};

void keep(const char *message, void *context) {
  auto *received = static_cast<Received *>(context);
  received->messages.emplace_back(message);
  received->threads.push_back(std::this_thread::get_id());
  if (received->alsoPrint) zebPrintMessage(message);
}

// A message every opening gives: a backend nobody knows. Its name carries an
// escape sequence, which no handler may receive raw.
constexpr const char *kBadName = "no\x1b[2Jsuch";
constexpr const char *kBadNameMessage =
    "unknown backend \"no\\x1b[2Jsuch\" in ZEBUD_BACKEND (known: sim, ioport, comedi)";

class MessageHandlerTest : public SimTest {
 protected:
  void SetUp() override { sim_.write(boardsFile(Json::array())); }
  void TearDown() override { EXPECT_EQ(zebSetMessageHandler(nullptr, nullptr), ZEB_OK); }

  int initWithUnknownBackend() {
    ScopedEnv backend("ZEBUD_BACKEND", kBadName);
    return zebInit(ZEB_VERSION_PORTWISE);
  }

  Received received_;
};

TEST_F(MessageHandlerTest, MessagesGoToTheHandlerInPlaceOfStandardError) {
  ASSERT_EQ(zebSetMessageHandler(keep, &received_), ZEB_OK);
  StderrCapture err;
  EXPECT_EQ(initWithUnknownBackend(), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(received_.messages, Lines{kBadNameMessage});
}

TEST_F(MessageHandlerTest, ANullHandlerBringsBackStandardError) {
  ASSERT_EQ(zebSetMessageHandler(keep, &received_), ZEB_OK);
  ASSERT_EQ(zebSetMessageHandler(nullptr, &received_), ZEB_OK);
  StderrCapture err;
  EXPECT_EQ(initWithUnknownBackend(), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), std::string("zebud: ") + kBadNameMessage + "\n");
  EXPECT_TRUE(received_.messages.empty());
}

TEST_F(MessageHandlerTest, AHandlerCanAlsoWriteTheUsualLine) {
  received_.alsoPrint = true;
  ASSERT_EQ(zebSetMessageHandler(keep, &received_), ZEB_OK);
  StderrCapture err;
  EXPECT_EQ(initWithUnknownBackend(), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), std::string("zebud: ") + kBadNameMessage + "\n");
  EXPECT_EQ(received_.messages, Lines{kBadNameMessage});
}

TEST_F(MessageHandlerTest, TheHandlerStaysSetAcrossOpenings) {
  ASSERT_EQ(zebSetMessageHandler(keep, &received_), ZEB_OK);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  ASSERT_EQ(zebFree(), ZEB_OK);
  EXPECT_EQ(initWithUnknownBackend(), ZEB_ERR_BACKEND);
  EXPECT_EQ(received_.messages, Lines{kBadNameMessage});
}

// A second thread's call: the handler runs on that thread, before its call returns.
TEST_F(MessageHandlerTest, TheHandlerRunsOnTheThreadOfTheCallBeforeItReturns) {
  ASSERT_EQ(zebSetMessageHandler(keep, &received_), ZEB_OK);
  std::thread::id caller;
  size_t seenOnReturn = 0;
  std::thread other([&] {
    caller = std::this_thread::get_id();
    initWithUnknownBackend();
    seenOnReturn = received_.messages.size();
  });
  other.join();
  EXPECT_EQ(seenOnReturn, 1u);
  ASSERT_EQ(received_.threads.size(), 1u);
  EXPECT_EQ(received_.threads[0], caller);
}

TEST(PrintMessage, WritesTheUsualLineWithControlBytesEscaped) {
  StderrCapture err;
  EXPECT_EQ(zebPrintMessage("disk\nfull\x1b[31m"), ZEB_OK);
  EXPECT_EQ(zebPrintMessage(nullptr), ZEB_ERR_ARGUMENT);
  EXPECT_EQ(err.text(), "zebud: disk\\x0afull\\x1b[31m\n");
}

// Each build keeps its own handler, as it keeps its own state.
TEST(MessageHandlerExport, EveryBuildHasItsOwn) {
  std::vector<void *> libs;
  for (const char *file : {"libzebud.so", "libzebud52.so", "libzebud56.so"}) {
    void *lib = ::dlopen((std::string(ZEBUD_LIB_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << file << ": " << ::dlerror();
    libs.push_back(lib);
    EXPECT_NE(::dlsym(lib, "zebSetMessageHandler"), nullptr) << file;
    EXPECT_NE(::dlsym(lib, "zebPrintMessage"), nullptr) << file;
  }
  using SetHandler = int(ZebMessageHandler, void *);
  using Init = int(unsigned);
  Received received;
  ScopedEnv backend("ZEBUD_BACKEND", kBadName);
  auto set52 = reinterpret_cast<SetHandler *>(::dlsym(libs[1], "zebSetMessageHandler"));
  ASSERT_NE(set52, nullptr);
  ASSERT_EQ(set52(keep, &received), ZEB_OK);
  StderrCapture err;
  auto init = reinterpret_cast<Init *>(::dlsym(libs[0], "zebInit"));
  auto init52 = reinterpret_cast<Init *>(::dlsym(libs[1], "zebInit"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(init52, nullptr);
  EXPECT_EQ(init(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(init52(ZEB_VERSION_HALDEN), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), std::string("zebud: ") + kBadNameMessage + "\n");
  EXPECT_EQ(received.messages, Lines{kBadNameMessage});
  set52(nullptr, nullptr);
  for (void *lib : libs) ::dlclose(lib);
}

}  // namespace
}  // namespace zebud::test
