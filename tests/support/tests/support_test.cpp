// SPDX-License-Identifier: GPL-2.0-or-later
// What the scoped helpers promise: whatever a test changes is put back, also
// when the test ends early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zebud.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/capture.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_session.h"

namespace {

using testsupport::ScopedEnv;

constexpr const char *kName = "BOARDTOOLS_SUPPORT_TEST";

// Turns getenv's null into nullopt, so an unset variable and an empty one compare differently.
std::optional<std::string> env(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The value before the scope, and the one the scope sets.
struct EnvCase {
  const char *what;
  std::optional<std::string> before;
  std::optional<std::string> during;
};

// Lets GoogleTest print a failing case by its name.
void PrintTo(const EnvCase &c, std::ostream *os) {
  *os << c.what;
}

class ScopedEnvTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  // Unsetting after each case keeps one case's before value from reaching the next.
  void TearDown() override { ::unsetenv(kName); }
};

TEST_P(ScopedEnvTest, PutsBackThePreviousValueOrUnsets) {
  const EnvCase &c = GetParam();
  // A nullopt before leaves the variable unset, as the previous TearDown left it.
  if (c.before) ::setenv(kName, c.before->c_str(), 1);
  {
    ScopedEnv scoped(kName, c.during);
    EXPECT_EQ(env(kName), c.during);
  }
  // Checked after the scope's destructor has run.
  EXPECT_EQ(env(kName), c.before);
}

// EmptyKept shows an empty value counts as set: the scope puts back "" rather than unsetting.
INSTANTIATE_TEST_SUITE_P(Cases, ScopedEnvTest,
                         ::testing::Values(EnvCase{"SetWhereUnset", std::nullopt, "new"},
                                           EnvCase{"Replaced", "old", "new"},
                                           EnvCase{"Unset", "old", std::nullopt},
                                           EnvCase{"EmptyKept", "", "new"}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(ScratchDirTest, IsRemovedWithWhatItHolds) {
  std::string path;
  {
    testsupport::ScratchDir dir;
    path = dir.path();
    // Nested content shows the removal goes down into subfolders.
    std::filesystem::create_directories(dir.file("a/b"));
    testsupport::writeText(dir.file("a/b/c.txt"), "x");
    EXPECT_EQ(testsupport::readText(dir.file("a/b/c.txt")), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScopedCurrentDirTest, GoesBackToThePreviousFolder) {
  const auto before = std::filesystem::current_path();
  testsupport::ScratchDir dir;
  {
    testsupport::ScopedCurrentDir inside(dir.path());
    // canonical resolves a temporary directory reached through a symbolic link, as current_path
    // reports the resolved path.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir.path()));
  }
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(FileSizeLimitTest, FailsWritesPastItAndPutsTheLimitAndTheSignalBack) {
  testsupport::ScratchDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is set to the default so the test can check the helper puts back exactly this handler.
  const auto previous = std::signal(SIGXFSZ, SIG_DFL);
  const std::string big(300, 'x');
  {
    testsupport::FileSizeLimit limit(100);
    const int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 300 bytes against a 100-byte limit: the first write stops at 100, and the second starts at
    // offset 100 and fails.
    EXPECT_EQ(::write(fd, big.data(), big.size()), 100) << "a short write up to the limit";
    errno = 0;
    EXPECT_EQ(::write(fd, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EFBIG) << "and then a failure, not SIGXFSZ";
    ::close(fd);
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  // std::signal returns the handler it replaces, so this both checks SIG_DFL came back and
  // restores the handler from before the test.
  EXPECT_EQ(std::signal(SIGXFSZ, previous), SIG_DFL);
  // A full 300-byte write after the scope shows the limit is gone.
  testsupport::writeText(dir.file("g"), big);
  EXPECT_EQ(testsupport::readText(dir.file("g")).size(), big.size());
}

TEST(StderrCaptureTest, CatchesStdioAndRawWritesAndEndsAtText) {
  testsupport::StderrCapture first;
  std::fprintf(stderr, "one ");
  // stderr is unbuffered, so "one " reaches the file before this raw write.
  ASSERT_EQ(::write(STDERR_FILENO, "two\n", 4), 4);
  EXPECT_EQ(first.text(), "one two\n");
  testsupport::StderrCapture second;
  std::fprintf(stderr, "three\n");
  EXPECT_EQ(second.text(), "three\n");
  // The ended capture's file is read again from the start, untouched by the second capture.
  EXPECT_EQ(first.text(), "one two\n") << "the first capture ended at its text()";
}

TEST(MemoryOutputTest, KeepsEverythingWritten) {
  testsupport::MemoryOutput out;
  std::fprintf(out.file(), "%d-%s", 7, "x");
  // text() flushes, so it includes everything printed so far; the second call shows that later
  // writes append.
  EXPECT_EQ(out.text(), "7-x");
  std::fputs("\n", out.file());
  EXPECT_EQ(out.text(), "7-x\n");
}

TEST(SimSessionTest, SetsTheEnvironmentAndUndoesAllOfIt) {
  // The three variables get values the session must change, so putting them back can be checked.
  ScopedEnv sim("ZEBUD_SIM", "/nonexistent/boards.json");
  ScopedEnv trace("ZEBUD_TRACE", std::nullopt);
  ScopedEnv backend("ZEBUD_BACKEND", "sim");
  std::string folder;
  {
    testsupport::SimSession session(testsupport::SimSession::Trace::kOn);
    folder = session.dir().path();
    EXPECT_EQ(env("ZEBUD_SIM"), session.boardsPath());
    EXPECT_EQ(env("ZEBUD_TRACE"), session.tracePath());
    EXPECT_EQ(env("ZEBUD_BACKEND"), std::nullopt);
    ASSERT_EQ(session.open(testsupport::boardsFile(
                               testsupport::Json::array({testsupport::serialBoard(0x300)})),
                           ZEB_VERSION_PORTWISE),
              ZEB_OK);
    EXPECT_EQ(session.board()["kind"], "serial");
    // With the trace on, opening leaves exactly one line in it.
    EXPECT_EQ(session.traceLines(), std::vector<std::string>{"zebInit 0x591 = 0"});
  }
  uint8_t value = 0;
  // A call after the session's destructor shows that the library was closed.
  EXPECT_EQ(zebInp(0x300, &value), ZEB_ERR_NOT_OPEN) << "the session closes the library";
  EXPECT_EQ(env("ZEBUD_SIM"), "/nonexistent/boards.json");
  EXPECT_EQ(env("ZEBUD_TRACE"), std::nullopt);
  EXPECT_EQ(env("ZEBUD_BACKEND"), "sim");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
