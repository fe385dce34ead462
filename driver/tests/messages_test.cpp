// SPDX-License-Identifier: LGPL-2.1-or-later
// zebSetMessageHandler and zebPrintMessage: the library's messages reach a
// program's handler in place of standard error, on the calling thread, and
// the handler can still write the usual line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/case_names.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::boardsFile;
using testsupport::ByWhat;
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

  // An opening that has a message while the library is open: tracing into a
  // folder that is not there is given up on at zebInit's own trace line.
  int initTellingTracingIsOff() {
    ScopedEnv trace("ZEBUD_TRACE", sim_.dir().file("missing/trace.log"));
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

// Runs body on a thread of its own, so that the program has had two, and ends
// the whole test program when body has not returned within a second: a call
// that hangs must fail its test, not stall the test run.
void withinASecond(const std::function<void()> &body) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  if (returned.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
    std::fputs("the library calls hung: still running after a second\n", stderr);
    std::_Exit(EXIT_FAILURE);
  }
  worker.join();
}

// A call the handler makes back into the library, which is in the middle of
// the call that has the message.
struct CallBackCase {
  const char *what;
  int (*call)();
};

using testsupport::PrintTo;

class CallFromTheHandlerTest : public MessageHandlerTest,
                               public testing::WithParamInterface<CallBackCase> {
 protected:
  // Each message's call back, and what it returned.
  static void callBack(const char *message, void *context) {
    auto *test = static_cast<CallFromTheHandlerTest *>(context);
    test->received_.messages.emplace_back(message);
    test->statuses_.push_back(test->GetParam().call());
  }

  std::vector<int> statuses_;
};

TEST_P(CallFromTheHandlerTest, IsRefusedAsBusyAtOnceAndChangesNothing) {
  ASSERT_EQ(zebSetMessageHandler(callBack, this), ZEB_OK);
  int opened = -1;
  int freed = -1;
  int reopened = -1;
  withinASecond([&] {
    opened = initTellingTracingIsOff();
    // Still open, and the handler still set: the next opening's message reaches it.
    freed = zebFree();
    reopened = initTellingTracingIsOff();
  });
  EXPECT_EQ(opened, ZEB_OK);
  EXPECT_EQ(freed, ZEB_OK) << "the library was closed from inside the handler";
  EXPECT_EQ(reopened, ZEB_OK);
  ASSERT_EQ(received_.messages.size(), 2u) << "the handler was taken away from inside itself";
  EXPECT_TRUE(received_.messages[0].starts_with("tracing is off: ")) << received_.messages[0];
  EXPECT_EQ(statuses_, (std::vector<int>{ZEB_ERR_BUSY, ZEB_ERR_BUSY}));
}

INSTANTIATE_TEST_SUITE_P(
    CallsBack, CallFromTheHandlerTest,
    testing::Values(CallBackCase{"zebSetMessageHandler(NULL)",
                                 [] { return zebSetMessageHandler(nullptr, nullptr); }},
                    CallBackCase{"zebInp",
                                 [] {
                                   uint8_t value = 0;
                                   return zebInp(0x300, &value);
                                 }},
                    CallBackCase{"zebFree", [] { return zebFree(); }},
                    CallBackCase{"zebInit", [] { return zebInit(ZEB_VERSION_PORTWISE); }}),
    ByWhat());

// Only the handler's own thread is refused: another thread's call waits until
// the handler has returned, then runs as usual.
TEST_F(MessageHandlerTest, AnotherThreadsCallWaitsForTheHandlerThenRuns) {
  using Clock = std::chrono::steady_clock;
  struct Slow {
    std::promise<void> entered;
    std::atomic<Clock::time_point> returned{};
  } slow;
  auto handler = [](const char *, void *context) {
    auto *slow = static_cast<Slow *>(context);
    slow->entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow->returned = Clock::now();
  };
  ASSERT_EQ(zebSetMessageHandler(handler, &slow), ZEB_OK);
  std::future<void> entered = slow.entered.get_future();
  int otherStatus = -1;
  Clock::time_point otherReturned{};
  withinASecond([&] {
    std::thread other([&] {
      entered.wait();
      uint8_t value = 0;
      otherStatus = zebInp(0x300, &value);
      otherReturned = Clock::now();
    });
    EXPECT_EQ(initTellingTracingIsOff(), ZEB_OK);
    other.join();
  });
  EXPECT_EQ(otherStatus, ZEB_OK);
  EXPECT_GE(otherReturned, slow.returned.load()) << "ran while the handler held the library";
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
