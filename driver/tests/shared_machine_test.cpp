// SPDX-License-Identifier: LGPL-2.1-or-later
// The library on a shared machine: another program's lock, FIFOs and links
// where the boards file or the trace should be, odd environments, and bytes
// from the environment that a terminal would act on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "report.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using testsupport::analogBoard;
using testsupport::blockAt;
using testsupport::boardsFile;
using testsupport::Json;
using testsupport::linesOf;
using testsupport::readText;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::SimTest;
using testsupport::StderrCapture;
using testsupport::writeText;

// A uid other than root's that stands for the other user: it owns the planted links and the home
// folder, and the forked child becomes it.
constexpr uid_t kNobody = 65534;

// Tests that give a file to another user or switch users need an effective uid of 0, and skip
// themselves otherwise.
bool isRoot() {
  return ::geteuid() == 0;
}

// Ends the whole test program when a call hangs instead of answering.
class Deadline {
 public:
  // SIGALRM's default action ends the process, so an open on a FIFO that blocks ends the run after
  // 20 s instead of stalling it. A process has only one alarm, so a second Deadline alive at once
  // would restart the same timer.
  Deadline() { ::alarm(20); }
  // Cancels the pending alarm so it cannot fire during a later test.
  ~Deadline() { ::alarm(0); }
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;
};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

using testsupport::PrintTo;

// Names from the environment echoed in the one line zebInit prints.
struct EchoCase {
  // Case name, turned into the test's name by ByWhat.
  const char *what;
  const char *variable;
  // Raw value put into the variable, with an ESC byte in both cases and a newline in the second.
  std::string value;
  // Text expected in the message, with each control byte written as a \x escape.
  std::string shown;
};

class EchoTest : public SimTest, public testing::WithParamInterface<EchoCase> {};

// Both values make zebInit fail with ZEB_ERR_BACKEND, so the value is echoed in the error line.
TEST_P(EchoTest, ValueFromTheEnvironmentIsPrintedEscaped) {
  const EchoCase &c = GetParam();
  ScopedEnv value(c.variable, c.value);
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  std::string err = capture.text();
  // Exactly one line means a newline from the value did not split the message.
  ASSERT_EQ(linesOf(err).size(), 1u) << err;
  EXPECT_TRUE(contains(err, c.shown)) << err;
  // No raw ESC byte may reach standard error, however the value is quoted.
  EXPECT_FALSE(contains(err, "\x1b")) << err;
}

// The backend name is shown inside quotes, and the boards file name without them. In the second
// case the text after the newline must stay on the first line rather than start a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Settings, EchoTest,
    testing::Values(EchoCase{"backend name", "ZEBUD_BACKEND", "\x1b]0;owned\x07sim",
                             "\"\\x1b]0;owned\\x07sim\""},
                    EchoCase{"boards file name", "ZEBUD_SIM", "/nonexistent/\x1b[2J\nzebud: fake",
                             "/nonexistent/\\x1b[2J\\x0azebud: fake"}),
    testsupport::ByWhat());

class SpecialFileTest : public SimTest {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return from the function, which a
  // helper that returns a string cannot do.
  std::string fifo(const std::string &name) {
    std::string path = sim_.dir().file(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // Built with the fixture, so the alarm covers every test of this fixture from setup to teardown.
  Deadline deadline_;
};

// Opening a FIFO for reading with no writer blocks, so the file type has to be checked without
// opening the file. If it is opened, the Deadline ends the run.
TEST_F(SpecialFileTest, BoardsFileThatIsAFifoIsRefusedWithoutWaiting) {
  ScopedEnv sim("ZEBUD_SIM", fifo("boards.fifo"));
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  std::string err = capture.text();
  EXPECT_TRUE(contains(err, "boards.fifo: not a regular file")) << err;
}

TEST_F(SpecialFileTest, AFifoWhereALockFileWasIsNeverOpened) {
  // The lock is the boards file's own: a FIFO named as a lock file of old is
  // nothing to the library, and is never opened (which could wait for ever).
  const std::string lock = fifo("boards.json.lock");
  // One board is needed so that zebSetEEPROM below has a change to save, which takes the lock
  // path.
  const Json doc = boardsFile(Json::array({analogBoard(ZEB_BOARD_VARNEL, 0x340)}));
  StderrCapture capture;
  open(doc);
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(handle, 0, 0x42), ZEB_OK);
  // Nothing is written to standard error: the FIFO is not even warned about.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(sim_.board()["eeprom"][0], 0x42);
  // lstat looks at the name itself, so a FIFO still in place shows it was neither replaced nor
  // removed.
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// zebInit still succeeds, since tracing is optional. zebSleep(0) is a call that writes to the
// trace, and the single expected line says why tracing stopped.
TEST_F(SpecialFileTest, TraceThatIsAFifoNobodyReadsIsTurnedOffWithOneLine) {
  std::string path = fifo("trace.fifo");
  ScopedEnv trace("ZEBUD_TRACE", path);
  // An empty board list is enough to open the library.
  sim_.write(boardsFile(Json::array()));
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(zebSleep(0), ZEB_OK);
  std::string err = capture.text();
  EXPECT_EQ(linesOf(err), std::vector<std::string>{"zebud: tracing is off: " + path +
                                                   ": not a regular file (a FIFO nobody reads)"});
}

// Every write to /dev/full fails with ENOSPC. Two traced calls still give one line, so a failed
// trace is reported once and then left off.
TEST_F(SpecialFileTest, TraceThatCannotBeWrittenSaysSoOnce) {
  ScopedEnv trace("ZEBUD_TRACE", "/dev/full");
  sim_.write(boardsFile(Json::array()));
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(zebSleep(0), ZEB_OK);
  EXPECT_EQ(zebSleep(0), ZEB_OK);
  std::string err = capture.text();
  EXPECT_EQ(linesOf(err), std::vector<std::string>{"zebud: tracing is off: /dev/full: " +
                                                   std::string(std::strerror(ENOSPC))});
}

// A link in a sticky world-writable folder, as another user could plant one.
struct LinkCase {
  const char *what;
  const char *variable;
  // uid given to the link itself with lchown; 0 is the test's own user, as the test runs as root.
  uid_t owner;
  // Whether the library is expected to go through the link.
  bool followed;
};

class PlantedLinkTest : public SimTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLinkTest, OnlyTheUsersOwnLinkIsFollowed) {
  const LinkCase &c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "only root can give a link to another user";
  const std::string shared = sim_.dir().file("shared");
  // mkdir is subject to the umask, so chmod sets 01777 explicitly: world-writable with the sticky
  // bit, like a shared temporary folder.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The boards file itself is the link's target for both settings.
  sim_.write(boardsFile(Json::array()));
  // Kept for the trace cases: a followed link sends trace output into the boards file and changes
  // its text.
  const std::string before = readText(sim_.boardsPath());
  const std::string link = shared + "/link";
  ASSERT_EQ(::symlink(sim_.boardsPath().c_str(), link.c_str()), 0);
  // lchown changes the link's owner, not its target's; the ownership rule looks at the link.
  ASSERT_EQ(::lchown(link.c_str(), c.owner, c.owner), 0);
  ScopedEnv variable(c.variable, link);

  StderrCapture capture;
  int status = zebInit(ZEB_VERSION_PORTWISE);
  // zebSleep's result is not checked; it gives the trace something to write.
  zebSleep(0);
  zebFree();
  std::string err = capture.text();
  const bool refused = contains(err, "not following a symbolic link another user owns");
  EXPECT_EQ(refused, !c.followed) << err;
  // Refusing the boards file makes init fail. Refusing the trace only turns tracing off, so there
  // the proof is whether the target changed.
  if (std::string(c.variable) == "ZEBUD_SIM") {
    EXPECT_EQ(status, c.followed ? ZEB_OK : ZEB_ERR_BACKEND);
  } else {
    EXPECT_EQ(status, ZEB_OK);
    EXPECT_EQ(readText(sim_.boardsPath()) != before, c.followed) << "the trace went through";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PlantedLinkTest,
    testing::Values(LinkCase{"boards file through another users link", "ZEBUD_SIM", kNobody, false},
                    LinkCase{"boards file through the users own link", "ZEBUD_SIM", 0, true},
                    LinkCase{"trace through another users link", "ZEBUD_TRACE", kNobody, false},
                    LinkCase{"trace through the users own link", "ZEBUD_TRACE", 0, true}),
    testsupport::ByWhat());

// Root (or any user) reaching a file of root's through a user's link, in the
// user's own folder: not a shared one, so the kernel's rule would follow it.
struct UserLinkCase {
  // Case name, turned into the test's name by ByWhat.
  const char *what;
  const char *variable;  // set to the link ("boards": in the configuration file)
};

class UserLinkTest : public SimTest, public testing::WithParamInterface<UserLinkCase> {};

TEST_P(UserLinkTest, RootIsNotLedByAUsersLinkToARootOnlyFile) {
  const UserLinkCase &c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "only root can give a link to another user";
  // Root's folder, mode 0700, holds a file of mode 0600. Its text must never show up in any
  // message.
  const std::string secret = sim_.dir().file("secret");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  writeText(secret + "/passwd", "\"s3cr3t-password\nroot:x:0:0\n");
  ASSERT_EQ(::chmod((secret + "/passwd").c_str(), 0600), 0);
  // The home folder belongs to the other user with mode 0755: neither world-writable nor sticky.
  // Only the link's owner can mark it as untrusted here.
  const std::string home = sim_.dir().file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string link = home + "/boards.json";
  ASSERT_EQ(::symlink((secret + "/passwd").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  const std::string variable = c.variable;
  const std::string config = sim_.dir().file("zebud.conf");
  writeText(config, "boards = " + link + "\n");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  // Optional so that each case sets only the variables it needs. A variable not touched here keeps
  // the fixture's value for the test.
  std::optional<ScopedEnv> sim;
  std::optional<ScopedEnv> configVar;
  if (variable == "ZEBUD_SIM") sim.emplace("ZEBUD_SIM", link);
  // With ZEBUD_SIM unset, the boards setting in the configuration file names the link.
  if (variable == "boards") sim.emplace("ZEBUD_SIM", std::nullopt);
  if (variable == "boards") configVar.emplace("ZEBUD_CONFIG", config);
  // Here the link stands in for the configuration file itself.
  if (variable == "ZEBUD_CONFIG") configVar.emplace("ZEBUD_CONFIG", link);

  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  const std::string err = capture.text();
  // The single line names the refused link, and the target's path appears nowhere in it.
  EXPECT_EQ(linesOf(err), std::vector<std::string>{"zebud: " + link +
                                                   ": not following a symbolic link another "
                                                   "user owns: " +
                                                   link});
  EXPECT_FALSE(contains(err, "s3cr3t")) << err;
  // A single entry in the folder means no temporary or lock file was made next to the target while
  // trying it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(secret),
                          std::filesystem::directory_iterator()),
            1)
      << "a file was made beside the target";
  EXPECT_EQ(readText(secret + "/passwd"), "\"s3cr3t-password\nroot:x:0:0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UserLinkTest,
    testing::Values(UserLinkCase{"boards file named by ZEBUD_SIM", "ZEBUD_SIM"},
                    UserLinkCase{"boards file named by the configuration", "boards"},
                    UserLinkCase{"configuration file named by ZEBUD_CONFIG", "ZEBUD_CONFIG"}),
    testsupport::ByWhat());

class LockTest : public SimTest {};

TEST_F(LockTest, SaveWaitsForAnotherProgramsLockSaysSoAndGivesUpAtTheLimitOnce) {
  ScopedEnv limit("ZEBUD_LOCK_TIMEOUT", "1.5");  // read when the library opens
  open(boardsFile(Json::array({analogBoard(ZEB_BOARD_VARNEL, 0x340)})));
  BoardConfigBlock block = blockAt(0x340);
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  // The lock is taken on the boards file itself.
  const std::string lock = sim_.boardsPath();
  // Another program's lock: a lock of this process on another open file.
  int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A program may run in a comma-decimal locale (Haldenview's Qt sets the
  // user's): the message keeps its decimal point (settings_test.cpp reads the
  // setting in one).
  // Generated here into the scratch folder: few machines have one installed.
  const std::string locales = sim_.boardsPath() + ".locales";
  // If localedef is missing or fails, the result is ignored. setlocale below then returns null and
  // the test runs in the C locale only.
  const std::string generate = "mkdir -p '" + locales + "' && localedef -i de_DE -f UTF-8 '" +
                               locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  [[maybe_unused]] int made = std::system(generate.c_str());
  // LOCPATH makes the C library look for locales in the scratch folder first.
  ScopedEnv localePath("LOCPATH", locales);
  // Copied because a later setlocale call may overwrite the string it returns. It is restored once
  // the messages have been captured.
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  const bool commaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  const std::string before = readText(sim_.boardsPath());

  StderrCapture capture;
  // Waits up to the 1.5 s limit and then gives up, writing both lines captured in err.
  int status = zebSetEEPROM(handle, 0, 0x42);
  std::string err = capture.text();
  std::setlocale(LC_NUMERIC, numeric.c_str());
  if (!commaLocale) std::cerr << "(no de_DE.UTF-8 locale here: the point is checked in C only)\n";
  // Still locked: the next change is refused at once, without a second wait.
  StderrCapture again;
  EXPECT_EQ(zebSetEEPROM(handle, 1, 0x43), ZEB_ERR_BACKEND);
  EXPECT_EQ(again.text(), "");
  ::close(held);
  EXPECT_EQ(status, ZEB_ERR_BACKEND);
  // The holder is this process, since the conflicting descriptor is this process's own.
  const std::string holder = "held by process " + std::to_string(::getpid());
  const std::vector<std::string> lines = linesOf(err);
  // Line one announces the wait and line two the failure. Both show the limit as "1.5", where a
  // comma locale's decimal separator would give "1,5".
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0],
            "zebud: waiting for the lock on " + lock + ", " + holder + " (giving up after 1.5 s)");
  EXPECT_TRUE(contains(lines[1], "cannot save a board change: the lock on " + lock +
                                     " is still taken, " + holder + " after 1.5 s"))
      << lines[1];
  // A failed save leaves the boards file byte for byte as it was.
  EXPECT_EQ(readText(sim_.boardsPath()), before);
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(handle, 0, &value), ZEB_OK);
  // The in-memory EEPROM keeps its earlier 0xFF, so memory and file still agree.
  EXPECT_EQ(value, 0xFF) << "a change the file could not keep was made";
  // The lock free again, the next change is saved.
  EXPECT_EQ(zebSetEEPROM(handle, 0, 0x42), ZEB_OK);
}

// The default place of the boards file, chosen from HOME and XDG_STATE_HOME.
class StatePlaceTest : public testing::Test {
 protected:
  // Not SimTest: nothing names a boards file, so the library chooses the place itself. Each
  // variable below is unset, so only HOME and XDG_STATE_HOME decide.
  ScratchDir dir_;
  ScopedEnv sim_{"ZEBUD_SIM", std::nullopt};
  ScopedEnv backend_{"ZEBUD_BACKEND", std::nullopt};
  ScopedEnv trace_{"ZEBUD_TRACE", std::nullopt};
  ScopedEnv xdg_{"XDG_STATE_HOME", std::nullopt};
};

// HOME names a folder that does not exist. Init fails with one line and does not create the
// folder.
TEST_F(StatePlaceTest, MissingHomeIsReportedNotCreated) {
  const std::string home = dir_.file("gone");
  ScopedEnv homeVar("HOME", home);
  StderrCapture capture;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  std::string err = capture.text();
  EXPECT_FALSE(std::filesystem::exists(home)) << "the home folder was made";
  ASSERT_EQ(linesOf(err).size(), 1u) << err;
  EXPECT_TRUE(contains(err, "cannot use the home folder " + home + ": ")) << err;
}

// The working directory is moved into the scratch folder, so a relative XDG_STATE_HOME wrongly
// used would create a folder visible there. The fallback under HOME is expected to be created
// instead.
TEST_F(StatePlaceTest, RelativeStateHomeIsIgnored) {
  ScopedEnv homeVar("HOME", dir_.path());
  ScopedEnv xdg("XDG_STATE_HOME", "relative-state");
  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  int status = zebInit(ZEB_VERSION_PORTWISE);
  zebFree();
  // Restored before the scratch folder is removed at fixture teardown.
  std::filesystem::current_path(start);
  EXPECT_EQ(status, ZEB_OK);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("relative-state")));
  EXPECT_TRUE(std::filesystem::exists(dir_.file(".local/state/zebud/boards.json")));
}

TEST_F(StatePlaceTest, ReadOnlyStateFolderStillReadsAndSavesAWritableFileInPlace) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  ScopedEnv homeVar("HOME", dir_.path());
  const std::string folder = dir_.file(".local/state/zebud");
  std::filesystem::create_directories(folder);
  writeText(
      folder + "/boards.json",
      boardsFile(Json::array({analogBoard(ZEB_BOARD_VARNEL, 0x340, {{"eeprom", {7}}})})).dump());
  ASSERT_EQ(::chmod((folder + "/boards.json").c_str(), 0666), 0);
  // The scratch folder is opened for traversal, so the other user can reach the file. The folders
  // made by root stay unwritable to that user.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // A folder only root may write, the file anyone may: as user nobody.
  StderrCapture capture;
  // The user is switched in a child, because setuid cannot be undone and would strand the test
  // run.
  pid_t child = ::fork();
  if (child == 0) {
    // setgid goes first, since a process that has already dropped to a non-root uid may no longer
    // change its group. Each later step exits with its own code so the parent can tell which one
    // failed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) _exit(4);
    BoardConfigBlock block = blockAt(0x340);
    BoardHandle handle = 0;
    uint8_t value = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) _exit(5);
    if (zebGetEEPROM(handle, 0, &value) != ZEB_OK || value != 7) _exit(6);
    // _exit leaves the child without running gtest's teardown or static destructors, which belong
    // to the parent.
    _exit(zebSetEEPROM(handle, 0, 1) == ZEB_OK ? 0 : 7);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's message is expected in err, so the capture covers what the child writes to
  // standard error.
  std::string err = capture.text();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(linesOf(err), std::vector<std::string>{"zebud: " + folder +
                                                   "/boards.json: written in place, as its folder "
                                                   "is not writable: a program killed while it "
                                                   "saves (SIGKILL, a power cut) can leave it cut "
                                                   "short"});
  // The change was saved even though the folder could not take a new file.
  EXPECT_EQ(Json::parse(readText(folder + "/boards.json"))["boards"][0]["eeprom"][0], 1);
  // The saved file still has a single name.
  EXPECT_EQ(std::filesystem::hard_link_count(folder + "/boards.json"), 1u);
}

}  // namespace
}  // namespace zebud::test
