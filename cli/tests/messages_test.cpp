// SPDX-License-Identifier: GPL-2.0-or-later
// What a program tells its user on standard error is one line naming the
// program; a command line that cannot be used also says where help is.
#include "messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/capture.h"

namespace {

struct MessageCase {
  const char *what;
  std::function<void()> say;
  const char *expected;
};

TEST(Messages, AreLinesThatNameTheProgram) {
  const MessageCase cases[] = {
      {"a message", [] { cli::say("haldenrec", "recording to 'run.h5'"); },
       "haldenrec: recording to 'run.h5'\n"},
      {"an empty message", [] { cli::say("portwise", ""); }, "portwise: \n"},
      {"an unusable command line",
       [] { cli::sayUnusable("calview", "unknown option '--frobnicate'"); },
       "calview: unknown option '--frobnicate'\n"
       "Try 'calview --help' for more information.\n"},
  };
  for (const MessageCase &c : cases) {
    testsupport::StderrCapture capture;
    c.say();
    EXPECT_EQ(capture.text(), c.expected) << c.what;
  }
}

}  // namespace
