// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings: the configuration file's lines, the file a program may trust,
// the environment over the file, and the line that says the boards are
// simulated when root chose nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_ports.h"
#include "settings.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/sim_test.h"

namespace zebud::test {
namespace {

using namespace std::string_view_literals;

using testsupport::boardsFile;
using testsupport::Json;
using testsupport::linesOf;
using testsupport::PrintTo;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::StderrCapture;
using testsupport::writeText;
using Lines = std::vector<std::string>;

// The user and group id that the ownership and setuid tests hand files and processes to.
constexpr uid_t kNobody = 65534;

// Checks the effective uid. Tests that chown, lchown or setuid skip when this is false.
bool isRoot() {
  return ::geteuid() == 0;
}

// ---- numbers of seconds --------------------------------------------------------

struct SecondsCase {
  const char *what;
  const char *text;
  // nullopt means the text must be refused.
  std::optional<double> seconds;
};

// Shared by the parameterised test and the comma-locale test, which compares against these same
// expectations. The accepted texts are digits with at most one point, from 0 to 3600 inclusive:
// "3600" passes and "3601" does not. ".5" is accepted but a lone "." is not.
const SecondsCase kSecondsCases[] = {
    {"whole", "10", 10.0},
    {"zero", "0", 0.0},
    {"fraction", "1.5", 1.5},
    {"the most", "3600", 3600.0},
    {"point first", ".5", 0.5},
    {"negative", "-1", std::nullopt},
    {"exponent", "1e9", std::nullopt},
    {"word", "abc", std::nullopt},
    {"infinity", "inf", std::nullopt},
    {"not a number", "nan", std::nullopt},
    {"past the most", "3601", std::nullopt},
    {"decimal comma", "0,5", std::nullopt},
    {"two points", "1.2.3", std::nullopt},
    {"plus sign", "+1", std::nullopt},
    {"hexadecimal", "0x10", std::nullopt},
    {"blank", " 1", std::nullopt},
    {"point alone", ".", std::nullopt},
    {"empty", "", std::nullopt},
};

class SecondsTest : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsTest, OnlyDigitsAndOnePointFromZeroTo3600) {
  EXPECT_EQ(parseSeconds(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Texts, SecondsTest, ::testing::ValuesIn(kSecondsCases),
                         testsupport::ByWhat());

// A program may have set a comma-decimal locale (Haldenview's Qt sets the
// user's): the point stays the decimal point and a comma stays wrong.
// Generated into a scratch folder: few machines have one installed.
TEST(SecondsInACommaLocale, AreReadAsInC) {
  // The locale is compiled into a scratch folder, so the test needs no system-wide install.
  ScratchDir dir;
  // localedef's output is discarded; whether it worked is judged by the setlocale call below.
  const std::string generate =
      "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
  [[maybe_unused]] int made = std::system(generate.c_str());
  // LOCPATH makes glibc look for locales in the scratch folder first.
  ScopedEnv localePath("LOCPATH", dir.path());
  // The name is copied into a std::string, because the pointer setlocale returns may be
  // overwritten by the next setlocale call.
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  std::vector<std::optional<double>> read;
  // All parsing happens while the comma locale is active; the results are kept and checked only
  // after the locale has been restored.
  for (const SecondsCase &c : kSecondsCases) read.push_back(parseSeconds(c.text));
  // Put back before the checks, so the tests after this one run in the former numeric locale.
  std::setlocale(LC_NUMERIC, numeric.c_str());
  for (size_t k = 0; k < read.size(); ++k) {
    EXPECT_EQ(read[k], kSecondsCases[k].seconds) << kSecondsCases[k].what;
  }
}

// ---- the configuration file's lines ----------------------------------------------

constexpr const char *kFile = "/etc/zebud.conf";

// The text has a comment, a blank line, padding around the key and value, a CRLF ending, a
// tab-indented comment, a key with no blanks around '=', and a last line with no newline. Origins
// count every line from 1, comments and blank ones included: backend is on 3, comedi on 4, boards
// on 7.
TEST(ConfigurationText, EveryKeyWithCommentsAndBlankLines) {
  std::string why;
  std::optional<Settings> settings = parseConfiguration(
      "# the real boards of this PC\n"
      "\n"
      "backend = comedi\n"
      "  comedi=19@0x280=/dev/comedi0,15@0x300=/dev/comedi1  \r\n"
      "\t# lock_timeout = 99\n"
      "lock_timeout = 2.5\n"
      "boards = /srv/boards/zebud.json",
      kFile, why);
  ASSERT_TRUE(settings) << why;
  EXPECT_EQ(settings->file, kFile);
  EXPECT_EQ(settings->backend.value, "comedi");
  EXPECT_EQ(settings->backend.origin, "/etc/zebud.conf:3");
  EXPECT_EQ(settings->comedi.value, "19@0x280=/dev/comedi0,15@0x300=/dev/comedi1");
  EXPECT_EQ(settings->comedi.origin, "/etc/zebud.conf:4");
  EXPECT_EQ(settings->lockTimeout.count(), 2.5);
  EXPECT_EQ(settings->boards.value, "/srv/boards/zebud.json");
  EXPECT_EQ(settings->boards.origin, "/etc/zebud.conf:7");
}

// Keys inside comments are ignored, so nothing counts as given and the lock timeout keeps its
// default.
TEST(ConfigurationText, NothingButCommentsGivesTheDefaults) {
  std::string why;
  std::optional<Settings> settings =
      parseConfiguration("# backend = ioport\n#boards=/x\n\n", kFile, why);
  ASSERT_TRUE(settings) << why;
  EXPECT_FALSE(settings->backend.given());
  EXPECT_FALSE(settings->comedi.given());
  EXPECT_FALSE(settings->boards.given());
  EXPECT_EQ(settings->lockTimeout, kDefaultLockTimeout);
}

// A file saved by an editor that marks its files as UTF-8.
TEST(ConfigurationText, AByteOrderMarkAtTheStartIsSkipped) {
  std::string why;
  std::optional<Settings> settings = parseConfiguration(
      "\xef\xbb\xbf"
      "backend = ioport\nboards = /srv/b.json\n",
      kFile, why);
  ASSERT_TRUE(settings) << why;
  EXPECT_EQ(settings->backend.value, "ioport");
  EXPECT_EQ(settings->backend.origin, "/etc/zebud.conf:1");
  EXPECT_EQ(settings->boards.value, "/srv/b.json");
}

struct MalformedCase {
  const char *what;
  // A string_view keeps the bytes after an embedded NUL, which a const char * would cut off.
  std::string_view text;  // may hold a NUL
  const char *why;
};

class MalformedConfiguration : public ::testing::TestWithParam<MalformedCase> {};

// The reason must match exactly, file name and line number included.
TEST_P(MalformedConfiguration, IsRefusedNamingFileAndLine) {
  std::string why;
  EXPECT_FALSE(parseConfiguration(GetParam().text, kFile, why));
  EXPECT_EQ(why, GetParam().why);
}

// Control-byte positions count from 1 within the value, after the blanks around it are trimmed: in
// "/srv/b.json\0" the NUL is byte 12, and in the tab case the leading and trailing tabs are
// trimmed while the inner tab is byte 7. A mark past the start, or a second one, stays part of the
// key and is shown escaped.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedConfiguration,
    ::testing::Values(
        MalformedCase{"unknown key", "# x\nbackned = ioport\n",
                      "/etc/zebud.conf:2: unknown key \"backned\" (known: backend, comedi, "
                      "lock_timeout, boards)"},
        MalformedCase{"key in capitals", "BACKEND = ioport",
                      "/etc/zebud.conf:1: unknown key \"BACKEND\" (known: backend, comedi, "
                      "lock_timeout, boards)"},
        MalformedCase{"no equals sign", "backend ioport",
                      "/etc/zebud.conf:1: expected key = value"},
        MalformedCase{"no value", "backend =   ", "/etc/zebud.conf:1: \"backend\" has no value"},
        MalformedCase{"key given twice", "backend = ioport\nbackend = comedi",
                      "/etc/zebud.conf:2: \"backend\" is given twice"},
        MalformedCase{"unknown backend", "backend = real",
                      "/etc/zebud.conf:1: unknown backend \"real\" (known: sim, ioport, comedi)"},
        MalformedCase{"comedi map", "comedi = 19@0x280=dev",
                      "/etc/zebud.conf:1: comedi: \"19@0x280=dev\": device is not an absolute "
                      "path"},
        MalformedCase{"relative boards file", "boards = boards.json",
                      "/etc/zebud.conf:1: boards: expected the absolute path of the simulated "
                      "boards file"},
        MalformedCase{"negative timeout", "lock_timeout = -1",
                      "/etc/zebud.conf:1: lock_timeout: expected a number of seconds from 0 to "
                      "3600, not \"-1\""},
        MalformedCase{"comma timeout", "lock_timeout = 0,5",
                      "/etc/zebud.conf:1: lock_timeout: expected a number of seconds from 0 to "
                      "3600, not \"0,5\""},
        MalformedCase{"timeout with its unit", "lock_timeout = 10 s",
                      "/etc/zebud.conf:1: lock_timeout: expected a number of seconds from 0 to "
                      "3600, not \"10 s\""},
        // Every consumer of a value ends it at a NUL: the file would name
        // another boards file or device than the line shows.
        MalformedCase{"NUL in the boards file", "# x\nboards = /srv/b.json\0junk\n"sv,
                      "/etc/zebud.conf:2: a control byte (\\x00) at byte 12 of the value of "
                      "\"boards\""},
        MalformedCase{"NUL in the comedi map", "comedi = 19@0x280=/dev/comedi0\0junk"sv,
                      "/etc/zebud.conf:1: a control byte (\\x00) at byte 22 of the value of "
                      "\"comedi\""},
        MalformedCase{"NUL in the backend", "backend = s\0im"sv,
                      "/etc/zebud.conf:1: a control byte (\\x00) at byte 2 of the value of "
                      "\"backend\""},
        MalformedCase{"NUL in the timeout",
                      "lock_timeout = 1\0"
                      "0"sv,
                      "/etc/zebud.conf:1: a control byte (\\x00) at byte 2 of the value of "
                      "\"lock_timeout\""},
        MalformedCase{"escape sequence in the boards file", "boards = /srv/\x1b[2Jb.json",
                      "/etc/zebud.conf:1: a control byte (\\x1b) at byte 6 of the value of "
                      "\"boards\""},
        MalformedCase{"tab inside the boards file", "boards =\t/srv/a\tb.json\t",
                      "/etc/zebud.conf:1: a control byte (\\x09) at byte 7 of the value of "
                      "\"boards\""},
        MalformedCase{"carriage return inside a value", "backend = sim\rioport\r\n",
                      "/etc/zebud.conf:1: a control byte (\\x0d) at byte 4 of the value of "
                      "\"backend\""},
        MalformedCase{"DEL in the key",
                      "back\x7f"
                      "end = sim",
                      "/etc/zebud.conf:1: a control byte (\\x7f) at byte 5 of the key"},
        MalformedCase{"NUL alone on a line", "backend = sim\n\0\n"sv,
                      "/etc/zebud.conf:2: a control byte (\\x00) at byte 1 of the key"},
        MalformedCase{"byte-order mark past the start",
                      "# x\n\xef\xbb\xbf"
                      "backend = sim",
                      "/etc/zebud.conf:2: unknown key \"\\xef\\xbb\\xbfbackend\" (known: "
                      "backend, comedi, lock_timeout, boards)"},
        MalformedCase{"second byte-order mark",
                      "\xef\xbb\xbf\xef\xbb\xbf"
                      "backend = sim",
                      "/etc/zebud.conf:1: unknown key \"\\xef\\xbb\\xbfbackend\" (known: "
                      "backend, comedi, lock_timeout, boards)"}),
    testsupport::ByWhat());

// ---- the file, the environment and zebInit ---------------------------------------

// A configuration file of the test's own, and none of the settings' variables.
class ConfigurationTest : public testsupport::SimTest {
 protected:
  // Declared before configVar_, so the path already exists when the variable is set from it.
  std::string config_ = sim_.dir().file("zebud.conf");
  ScopedEnv configVar_{"ZEBUD_CONFIG", config_};
  // These two are unset for every test, so only the file or the test itself sets them.
  ScopedEnv comedi_{"ZEBUD_COMEDI", std::nullopt};
  ScopedEnv timeout_{"ZEBUD_LOCK_TIMEOUT", std::nullopt};

  // chmod sets the mode explicitly, so the process umask cannot decide whether the file passes the
  // write-permission check.
  void writeConfig(const std::string &text, mode_t mode = 0644) {
    writeText(config_, text);
    ASSERT_EQ(::chmod(config_.c_str(), mode), 0);
  }
};

// A missing file is not an error: readConfiguration gives the defaults.
TEST_F(ConfigurationTest, AMissingFileGivesTheDefaults) {
  ScopedEnv sim("ZEBUD_SIM", std::nullopt);
  std::string why;
  std::optional<Settings> settings = readConfiguration(sim_.dir().file("none.conf"), why);
  ASSERT_TRUE(settings) << why;
  EXPECT_FALSE(settings->backend.given());
  EXPECT_EQ(settings->lockTimeout, kDefaultLockTimeout);
}

TEST_F(ConfigurationTest, TheEnvironmentOverridesTheFileKeyByKey) {
  writeConfig("backend = ioport\ncomedi = /dev/comedi3\nlock_timeout = 30\nboards = /srv/b.json\n");
  sim_.write(boardsFile(Json::array()));
  ScopedEnv backend("ZEBUD_BACKEND", "sim");
  ScopedEnv timeout("ZEBUD_LOCK_TIMEOUT", "2");
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  const Settings &now = settings();
  EXPECT_EQ(now.file, config_);
  EXPECT_EQ(now.backend.value, "sim");
  EXPECT_EQ(now.backend.origin, "ZEBUD_BACKEND");
  EXPECT_EQ(now.comedi.value, "/dev/comedi3");
  EXPECT_EQ(now.comedi.origin, config_ + ":2");
  EXPECT_EQ(now.lockTimeout.count(), 2.0);
  EXPECT_EQ(now.boards.value, sim_.boardsPath());  // ZEBUD_SIM, set by the session
  EXPECT_EQ(now.boards.origin, "ZEBUD_SIM");
  EXPECT_EQ(zebFree(), ZEB_OK);
  EXPECT_FALSE(settings().backend.given()) << "the settings outlived their opening";
}

// ZEBUD_SIM is unset here, so only the file can choose the boards. Port 0x304, the serial board's
// command port, reads 0 with the file's boards and the fake port's 0x5A under ioport. Neither
// opening writes a line.
TEST_F(ConfigurationTest, TheFileChoosesTheBackendAndTheBoards) {
  ScopedEnv sim("ZEBUD_SIM", std::nullopt);
  const std::string boards = sim_.dir().file("from-config.json");
  writeText(boards, boardsFile(Json::array({{{"kind", "serial"}, {"base", 0x300}}})).dump());
  writeConfig("boards = " + boards + "\nlock_timeout = 0.5\n");
  StderrCapture err;
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(settings().boards.value, boards);
  EXPECT_EQ(settings().lockTimeout.count(), 0.5);
  uint8_t status = 0;
  EXPECT_EQ(zebInp(0x304, &status), ZEB_OK);
  EXPECT_EQ(status, 0) << "no serial board at 0x300: the file's boards were not used";
  zebFree();

  // backend = ioport: the same port is now a real one (the tests' fake ports).
  writeConfig("backend = ioport\n");
  // Clears the fake ports of earlier use before setting the one byte this read expects.
  fakePorts() = FakePorts{};
  fakePorts().memory[0x304] = 0x5a;
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(settings().backend.origin, config_ + ":1");
  EXPECT_EQ(zebInp(0x304, &status), ZEB_OK);
  EXPECT_EQ(status, 0x5a);
  EXPECT_EQ(zebFree(), ZEB_OK);
  EXPECT_EQ(err.text(), "");
}

TEST_F(ConfigurationTest, ABoardsFileTheConfigurationNamesMustExist) {
  ScopedEnv sim("ZEBUD_SIM", std::nullopt);
  const std::string boards = sim_.dir().file("missing.json");
  writeConfig("\nboards = " + boards + "\n");
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: " + boards + ": no such file (named by " + config_ + ":2)\n");
}

// The refusal leaves the library closed, so a port read right after it gives ZEB_ERR_NOT_OPEN.
TEST_F(ConfigurationTest, AMalformedLineRefusesToOpenWithOneLine) {
  writeConfig("# backend\nbackend = sim\nlock_timeout = soon\n");
  sim_.write(boardsFile(Json::array()));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: " + config_ +
                            ":3: lock_timeout: expected a number of seconds from 0 to 3600, not "
                            "\"soon\"\n");
  uint8_t value = 0;
  EXPECT_EQ(zebInp(0x300, &value), ZEB_ERR_NOT_OPEN);
}

// The refusal as the user sees it: the NUL shown, not the value cut at it.
TEST_F(ConfigurationTest, AValueHoldingANulRefusesToOpenShowingTheByte) {
  // The NUL comes right after the path, so its position is the path's length plus one.
  writeConfig("backend = sim\nboards = " + sim_.boardsPath() + std::string(1, '\0') + "junk\n");
  sim_.write(boardsFile(Json::array()));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: " + config_ + ":2: a control byte (\\x00) at byte " +
                            std::to_string(sim_.boardsPath().size() + 1) +
                            " of the value of \"boards\"\n");
}

struct UntrustedCase {
  const char *what;
  mode_t mode;
  // Any other value is chowned, as both user and group, to that id.
  uid_t owner;  // 0: the caller
  const char *reason;
};

class UntrustedConfiguration : public ConfigurationTest,
                               public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedConfiguration, IsNotReadAndRefusesToOpen) {
  const UntrustedCase &c = GetParam();
  // Cases that change the owner need root; the mode-only cases run for anyone.
  if (c.owner != 0 && !isRoot()) GTEST_SKIP() << "only root can give a file to another user";
  writeConfig("backend = sim\n", c.mode);
  if (c.owner != 0) {
    ASSERT_EQ(::chown(config_.c_str(), c.owner, c.owner), 0);
  }
  sim_.write(boardsFile(Json::array()));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: " + config_ + ": " + c.reason + "\n");
}

// 0664 is group-writable, 0646 is world-writable, and the third case has a safe mode but another
// owner. Each message shows the mode or the owning uid.
INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedConfiguration,
    ::testing::Values(UntrustedCase{"group writable", 0664, 0,
                                    "not read: another user could have written it (mode 0664)"},
                      UntrustedCase{"world writable", 0646, 0,
                                    "not read: another user could have written it (mode 0646)"},
                      UntrustedCase{
                          "another users", 0644, kNobody,
                          "not read: another user could have written it (owned by user 65534)"}),
    testsupport::ByWhat());

// A sticky, world-writable folder holds a link that nobody owns, pointing at a well-formed file.
// lchown changes the link itself rather than its target. The refusal names the link, not the file
// it points to.
TEST_F(ConfigurationTest, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (!isRoot()) GTEST_SKIP() << "only root can give a link to another user";
  writeConfig("backend = sim\n");
  const std::string shared = sim_.dir().file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/zebud.conf";
  ASSERT_EQ(::symlink(config_.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  ScopedEnv config("ZEBUD_CONFIG", link);
  sim_.write(boardsFile(Json::array()));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(),
            "zebud: " + link + ": not following a symbolic link another user owns: " + link + "\n");
}

// A folder at the configured path is refused at open rather than being treated as a missing file.
TEST_F(ConfigurationTest, AFolderInPlaceOfTheFileIsRefused) {
  ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
  sim_.write(boardsFile(Json::array()));
  StderrCapture err;
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_ERR_BACKEND);
  EXPECT_EQ(err.text(), "zebud: " + config_ + ": not a regular file\n");
}

class BadLockTimeout : public ConfigurationTest,
                       public ::testing::WithParamInterface<const char *> {};

// A bad ZEBUD_LOCK_TIMEOUT does not stop the opening. The limit stays at the file's value, 4 s, or
// at 10 s when the file sets none, and the message names the value and the limit kept.
TEST_P(BadLockTimeout, IsToldNamingTheValueAndTheLimitStays) {
  sim_.write(boardsFile(Json::array()));
  for (const char *file : {"", "lock_timeout = 4\n"}) {
    writeConfig(file);
    ScopedEnv timeout("ZEBUD_LOCK_TIMEOUT", GetParam());
    StderrCapture err;
    ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
    const double stays = *file == '\0' ? 10 : 4;
    EXPECT_EQ(settings().lockTimeout.count(), stays);
    EXPECT_EQ(err.text(), "zebud: ZEBUD_LOCK_TIMEOUT=\"" + std::string(GetParam()) +
                              "\": expected a number of seconds from 0 to 3600; the limit "
                              "stays " +
                              (*file == '\0' ? "10" : "4") + " s\n");
    // Each pass closes the library, so the next zebInit starts from a fresh opening.
    zebFree();
  }
}

// Cases are named by index, since values such as "-1" and "0,5" hold characters gtest does not
// allow in test names.
INSTANTIATE_TEST_SUITE_P(Values, BadLockTimeout,
                         ::testing::Values("-1", "1e9", "abc", "inf", "3601", "0,5"),
                         [](const auto &info) { return "Case" + std::to_string(info.index); });

// ---- no silent simulation ----------------------------------------------------

constexpr const char *kSimulated = "zebud: the boards are simulated, in ";

// The default boards file in a home of the test's own, nothing chosen.
class DefaultChoiceTest : public ConfigurationTest {
 protected:
  // The home is opened to everyone, so that the user nobody in openAsNobody can create its boards
  // file there.
  void SetUp() override {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);  // nobody makes its boards file there
  }
  // The path expected when XDG_STATE_HOME is unset. It hides testsupport::boardsFile inside these
  // fixtures, which is why ExplicitChoice calls the latter by its full name.
  std::string boardsFile() const { return home_.file(".local/state/zebud/boards.json"); }

  // Declared before homeVar_, so the folder exists when HOME is pointed at it; the other variables
  // are unset so that nothing is chosen.
  ScratchDir home_;
  ScopedEnv simVar_{"ZEBUD_SIM", std::nullopt};
  ScopedEnv backendVar_{"ZEBUD_BACKEND", std::nullopt};
  ScopedEnv xdgVar_{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv homeVar_{"HOME", home_.path()};
};

// Builds the one line root gets when the default simulation is used, naming the boards file and
// the configuration file.
std::string simulatedLine(const std::string &boards, const std::string &config) {
  return kSimulated + boards + "; for the real boards set ZEBUD_BACKEND, or backend in " + config +
         ", to ioport or comedi\n";
}

TEST_F(DefaultChoiceTest, RootIsToldTheBoardsAreSimulatedAndWhere) {
  if (!isRoot()) GTEST_SKIP() << "the line is for root";
  StderrCapture err;
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  zebFree();
  EXPECT_EQ(err.text(), simulatedLine(boardsFile(), config_));
}

// "@" in a value or the file's text stands for a boards file in the home.
struct ChoiceCase {
  const char *what;
  const char *variable;  // set to value, or nullptr
  const char *value;
  const char *config;  // the configuration file's text
};

class ExplicitChoice : public DefaultChoiceTest, public ::testing::WithParamInterface<ChoiceCase> {
 protected:
  // Replaces only the first '@' with the named boards file's path.
  std::string named(const char *text) const {
    std::string out = text;
    if (size_t at = out.find('@'); at != std::string::npos) out.replace(at, 1, named_);
    return out;
  }
  std::string named_ = home_.file("named.json");
};

// Any one explicit choice silences the line. named_ is written first, so that ZEBUD_SIM and boards
// = @ name an existing file.
TEST_P(ExplicitChoice, KeepsTheSimulationQuiet) {
  if (!isRoot()) GTEST_SKIP() << "the line is for root: quiet for everyone else anyway";
  const ChoiceCase &c = GetParam();
  writeText(named_, testsupport::boardsFile(Json::array()).dump());
  writeConfig(named(c.config));
  // The variable is set only for the cases that name one, and restored when the test ends.
  std::optional<ScopedEnv> variable;
  if (c.variable != nullptr) variable.emplace(c.variable, named(c.value));
  StderrCapture err;
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  zebFree();
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ExplicitChoice,
    ::testing::Values(ChoiceCase{"ZEBUD_BACKEND", "ZEBUD_BACKEND", "sim", ""},
                      ChoiceCase{"backend in the file", nullptr, nullptr, "backend = sim\n"},
                      ChoiceCase{"ZEBUD_SIM", "ZEBUD_SIM", "@", ""},
                      ChoiceCase{"boards in the file", nullptr, nullptr, "boards = @\n"}),
    testsupport::ByWhat());

// Runs zebInit in a child process as user nobody, with CAP_SYS_RAWIO in its
// effective set or without; gives what the child printed.
std::string openAsNobody(bool rawIo) {
  // The capture is made before fork, so the child's standard error lands in it too.
  StderrCapture err;
  pid_t child = ::fork();
  if (child == 0) {
    // Without PR_SET_KEEPCAPS, the change from root to nobody would clear the permitted set, and
    // CAP_SYS_RAWIO could not be raised again. Exit codes 2 to 6 tell which step failed.
    if (rawIo && ::prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(2);
    // Supplementary groups must be dropped before setuid, since afterwards the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    if (rawIo) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
      if (::syscall(SYS_capget, &header, data.data()) != 0) _exit(4);
      // Leaves CAP_SYS_RAWIO as the only effective capability; setuid cleared the effective set,
      // and KEEPCAPS kept it permitted.
      for (auto &set : data) set.effective = 0;
      data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective = CAP_TO_MASK(CAP_SYS_RAWIO);
      if (::syscall(SYS_capset, &header, data.data()) != 0) _exit(5);
    }
    // _exit skips the parent's exit handlers and gtest's teardown in the child.
    _exit(zebInit(ZEB_VERSION_PORTWISE) == ZEB_OK ? 0 : 6);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string text = err.text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << text;
  return text;
}

// The scratch folder is opened for reading and searching, so that nobody can find the
// configuration file absent rather than being refused access to it. A plain user gets no line, but
// one with CAP_SYS_RAWIO gets root's.
TEST_F(DefaultChoiceTest, APlainUserIsNotToldOneWithPortAccessIs) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(sim_.dir().path().c_str(), 0755), 0);  // the absent configuration file
  EXPECT_EQ(openAsNobody(false), "");
  EXPECT_EQ(openAsNobody(true), simulatedLine(boardsFile(), config_));
}

}  // namespace
}  // namespace zebud::test
