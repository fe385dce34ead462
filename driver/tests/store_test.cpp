// SPDX-License-Identifier: LGPL-2.1-or-later
// The boards file: checking it at zebInit, creating the default one, and
// saving board changes without losing anything of another program's.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "safe_file.h"
#include "sim/default_boards.h"
#include "sim/json_print.h"
#include "sim/json_read.h"
#include "sim/store.h"
#include "support/capture.h"
#include "support/case_names.h"
#include "support/files.h"
#include "support/sim_test.h"
#include "support/small_disk.h"

namespace zebud::test {
namespace {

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

// The one port base the tests use for the Varnel board, both in the file entry that varnelAt
// builds and in the block that blockAt gives zebInitBoard, so the two name the same board.
constexpr uint16_t kVarnelBase = 0x340;

// One analog board entry as the boards file holds it. It has no eeprom key, so a later save
// decides how long that array becomes.
Json varnelAt(uint16_t base) {
  return {{"kind", "analog"}, {"type", ZEB_BOARD_VARNEL}, {"base", base}};
}

// Entry names only, not paths, of the folder's direct contents, sorted by the set. Tests compare
// it before and after a save to find temporary or lock files left beside boards.json.
// directory_iterator throws if the folder cannot be read.
std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Standard error of a child process goes nowhere: a loop's lines would drown the test's.
void quiet() {
  // dup2 does not copy O_CLOEXEC to descriptor 2, so the redirection outlasts any exec. The first
  // descriptor is then closed as no longer needed. If the open fails, dup2 fails too and standard
  // error stays as it was.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  ::close(null);
}

// EXPECT_EQ rather than ASSERT_EQ, since gtest's ASSERT macros need a function returning void.
// When zebInitBoard fails, the test goes on with handle 0 and fails at its next check.
BoardHandle openVarnel() {
  BoardConfigBlock block = blockAt(kVarnelBase);
  BoardHandle handle = 0;
  EXPECT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  return handle;
}

// One broken or missing boards file, and the text zebInit must print for it.
struct BadFileCase {
  const char *name;
  std::optional<std::string> text;  // nullopt: no file at all
  const char *expected;             // part of the message
};

// gtest calls this to print a parameter, so a failing case shows its name rather than the bytes of
// its file text.
void PrintTo(const BadFileCase &c, std::ostream *os) {
  *os << c.name;
}

class BadFileTest : public SimTest, public testing::WithParamInterface<BadFileCase> {};

// The file is written only when the case has text, so Missing runs with no file at all. zebInit
// runs under a capture of standard error, and its output is checked for one line that starts with
// the file's path.
TEST_P(BadFileTest, InitFailsWithOneLineNamingTheFile) {
  const BadFileCase &c = GetParam();
  if (c.text) writeText(sim_.boardsPath(), *c.text);
  StderrCapture capture;
  int status = zebInit(ZEB_VERSION_PORTWISE);
  std::string err = capture.text();
  EXPECT_EQ(status, ZEB_ERR_BACKEND);
  EXPECT_EQ(linesOf(err).size(), 1u) << err;
  EXPECT_TRUE(err.starts_with("zebud: " + sim_.boardsPath() + ": ")) << err;
  EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  // Two cases put the marker s3cr3t in the file. The message may say where and what kind of fault
  // was found, but must never echo the file's own text.
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << "the file's text is quoted: " << err;
  // For Missing, this shows that a failing start created no default file. For the others, it shows
  // the bad file was not removed.
  EXPECT_EQ(std::filesystem::exists(sim_.boardsPath()), c.text.has_value())
      << "a missing file was created";
}

// The text of a JSON array of count zeros. zeros(33) is one element past the 32 that the
// EepromTooLong case expects as the limit.
std::string zeros(int count) {
  return Json(std::vector<int>(static_cast<size_t>(count), 0)).dump();
}

// Wraps one board's fields into a whole file. For example, board(R"("base": 768)") gives {"clock":
// "virtual", "boards": [{"base": 768}]}, so each case differs from a valid file in one field only.
std::string board(const std::string &fields) {
  return R"({"clock": "virtual", "boards": [{)" + fields + "}]}";
}

// Cases run from no file, through text that is not JSON, to the wrong structure and then one field
// at a time. Each expected text gives a JSON path such as boards[0].eeprom[3], so the message
// leads to the bad value. The two NotJson cases with positions pin the whole parser message, line
// and column included. DeepNesting nests 100000 arrays. OverlappingSerialBoards puts bases 768 and
// 772 only 4 apart.
const BadFileCase kBadFiles[] = {
    {"Missing", std::nullopt, "no such file"},
    {"Empty", "", "empty"},
    {"NotJson", "{boards: [", "not valid JSON"},
    {"NotJsonSaysWhereNotWhat", "\"s3cr3t-password\nroot:x:0:0",
     "not valid JSON: parse error at line 2, column 0: syntax error while parsing value - "
     "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
    {"NotJsonAfterAValue", "{\"boards\": [], \"clock\": s3cr3t}",
     "not valid JSON: parse error at line 1, column 25: syntax error while parsing value - "
     "invalid literal"},
    {"BinaryGarbage", std::string("\x7f\x45\x4c\x46\x02\x00\xff\xfe", 8), "not valid JSON"},
    {"HugeNumber", board(R"("kind": "serial", "base": 1e999)"), "not valid JSON"},
    {"DeepNesting", R"({"notes": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
     "nested deeper"},
    {"TopLevelArray", "[]", "expected a JSON object"},
    {"UnknownClock", R"({"clock": "fast", "boards": []})",
     "clock: expected \"real\" or \"virtual\""},
    {"BoardsNotArray", R"({"boards": {}})", "boards: expected an array"},
    {"BoardNotObject", R"({"boards": [3]})", "boards[0]: expected an object"},
    {"UnknownKind", board(R"("kind": "modem", "base": 768)"), "boards[0].kind: expected"},
    {"MissingKind", board(R"("base": 768)"), "boards[0].kind: expected"},
    {"EepromNotArray", board(R"("kind": "serial", "base": 768, "eeprom": "ff")"),
     "boards[0].eeprom: expected an array of at most 32"},
    {"EepromTooLong", board(R"("kind": "serial", "base": 768, "eeprom": )" + zeros(33)),
     "boards[0].eeprom: expected an array of at most 32"},
    {"ByteOutOfRange", board(R"("kind": "serial", "base": 768, "eeprom": [1, 2, 3, 256])"),
     "boards[0].eeprom[3]: expected an integer 0..255"},
    {"NegativeByte", board(R"("kind": "analog", "type": 15, "base": 832, "eeprom": [-1])"),
     "boards[0].eeprom[0]: expected an integer 0..255"},
    {"FractionalByte", board(R"("kind": "serial", "base": 768, "registers": [1.5])"),
     "boards[0].registers[0]: expected an integer 0..255"},
    {"HugeInteger", board(R"("kind": "serial", "base": 99999999999999999999999)"),
     "boards[0].base: expected an integer"},
    {"SerialBaseMissing", board(R"("kind": "serial")"), "boards[0].base: missing"},
    {"UnknownAnalogType", board(R"("kind": "analog", "type": 99, "base": 832)"),
     "boards[0].type: expected"},
    {"StuckCellsNotArray", board(R"("kind": "analog", "type": 15, "base": 832, "eeprom_stuck": 3)"),
     "boards[0].eeprom_stuck: expected an array of addresses 0..127"},
    {"StuckCellPastTheEeprom",
     board(R"("kind": "analog", "type": 15, "base": 832, "eeprom_stuck": [5, 128])"),
     "boards[0].eeprom_stuck[1]: expected an integer 0..127"},
    {"UnknownWave", board(R"("kind": "daq", "base": 640, "ad": [{"wave": "sawtooth"}])"),
     "boards[0].ad[0].wave: expected"},
    {"DaCodeOutOfRange", board(R"("kind": "daq", "base": 640, "da": [5000])"),
     "boards[0].da[0]: expected an integer 0..4095"},
    {"DioInWord", board(R"("kind": "daq", "base": 640, "dio_in": "looped")"),
     "boards[0].dio_in: expected"},
    {"OverlappingSerialBoards",
     R"({"boards": [{"kind": "serial", "base": 768}, {"kind": "serial", "base": 772}]})",
     "boards[1].base: ports overlap those of boards[0]"},
};

// gtest test names may hold only letters, digits and underscores, so every case's name is written
// in CamelCase.
INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest, testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return std::string(info.param.name); });

// Tests of what a board change does to the boards file. sim_ comes from SimTest and gives the
// scratch folder, the file's path and readers of its current content.
class SaveTest : public SimTest {};

// The notes hold a quote, a backslash, a tab, a control character, a non-ASCII letter, negative
// and unsigned 64-bit integers, a fraction and a boolean. A save must bring each of them back
// unchanged.
TEST_F(SaveTest, ChangeIsInTheFileWhenTheCallReturnsAndTheRestStaysAsItWas) {
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  // Values the writer must escape or spell exactly as JSON does.
  doc["notes"] = {{"bench", "left \"rack\""},
                  {"folder", "C:\\boards"},
                  {"by", "Ren\u00e9\tA\u0001"},
                  {"revision", 3},
                  {"offset", -5},
                  {"serial", UINT64_MAX},
                  {"gain", 1.5},
                  {"checked", true}};
  // The label key is unknown to the library and must still come back from a save.
  doc["boards"][0]["eeprom"] = {1, 2, 3};
  doc["boards"][0]["label"] = "spare";
  open(doc);
  BoardHandle handle = openVarnel();
  // Address 5 lies past the three bytes in the file, so the saved array grows to six. Addresses 3
  // and 4 become 0xFF.
  ASSERT_EQ(zebSetEEPROM(handle, 5, 0x66), ZEB_OK);

  Json saved = sim_.boards();
  Json expected = doc;
  expected["boards"][0]["eeprom"] = {1, 2, 3, 0xFF, 0xFF, 0x66};  // unset bytes read erased
  // Compared as JSON values, so layout does not count, but each value must keep its type.
  // UINT64_MAX must stay unsigned, -5 signed and 1.5 a fraction.
  EXPECT_EQ(saved, expected);
  std::vector<std::string> keys;
  for (const auto &item : saved.items()) keys.push_back(item.key());
  // items() gives the keys in the order the Json type holds them. The saved file must keep the
  // order of the document it started from, with notes after boards.
  EXPECT_EQ(keys, (std::vector<std::string>{"clock", "boards", "notes"})) << "key order kept";
}

// Setting address 2 in a board with no eeprom key gives [255, 255, 9]. The file is indented by two
// spaces, yet that array stays on one line.
TEST_F(SaveTest, SavedFileIsPrettyWithByteArraysOnOneLine) {
  open(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  ASSERT_EQ(zebSetEEPROM(openVarnel(), 2, 9), ZEB_OK);
  std::string text = readText(sim_.boardsPath());
  EXPECT_NE(text.find("\n  \"boards\": [\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"eeprom\": [255, 255, 9]"), std::string::npos) << text;
}

// A save that wrote back a copy held since the last save would lose the edit. This test shows that
// each save starts again from the file on disk.
TEST_F(SaveTest, HandEditBetweenTwoSavesIsKept) {
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  doc["boards"][0]["label"] = "spare";
  open(doc);
  BoardHandle handle = openVarnel();
  ASSERT_EQ(zebSetEEPROM(handle, 0, 0x11), ZEB_OK);
  // The same length, so that only the text tells the files apart.
  std::string text = readText(sim_.boardsPath());
  const size_t at = text.find("\"spare\"");
  ASSERT_NE(at, std::string::npos) << text;
  // 7 is the length of "spare" with its quotes, and "shelf" is as long, so the file's size does
  // not change.
  text.replace(at, 7, "\"shelf\"");
  writeText(sim_.boardsPath(), text);
  // The second save must start from the edited text. It must keep shelf and add 0x22 after the
  // 0x11 of the first save.
  ASSERT_EQ(zebSetEEPROM(handle, 1, 0x22), ZEB_OK);
  Json saved = sim_.boards();
  EXPECT_EQ(saved["boards"][0]["label"], "shelf");
  EXPECT_EQ(saved["boards"][0]["eeprom"], Json({0x11, 0x22}));
}

// A save that renamed a new file over boards.json would put a regular file where the link was, and
// real.json would keep the old bytes. Both outcomes are checked here.
TEST_F(SaveTest, SymlinkedFileIsWrittenThroughTheLink) {
  std::string real = sim_.dir().file("real.json");
  writeText(real, boardsFile(Json::array({varnelAt(kVarnelBase)})).dump());
  ASSERT_EQ(::symlink(real.c_str(), sim_.boardsPath().c_str()), 0);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  ASSERT_EQ(zebSetEEPROM(openVarnel(), 0, 0x42), ZEB_OK);
  EXPECT_TRUE(std::filesystem::is_symlink(sim_.boardsPath()));
  EXPECT_EQ(Json::parse(readText(real))["boards"][0]["eeprom"][0], 0x42);
}

// Two copies of the library in one process, each with its own state, share one file. They take
// turns to write addresses 0 to 3.
TEST_F(SaveTest, SecondLibraryInstanceLosesNothingOfTheFirst) {
  open(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  BoardHandle mine = openVarnel();

  // libzebud56.so keeps its own copy of the boards, as a second program would.
  void *other = ::dlopen(ZEBUD_LIB_DIR "/libzebud56.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr) << ::dlerror();
  // The other copy's functions are reached only through dlsym. A plain call by name goes to the
  // test's own copy, and RTLD_LOCAL keeps the loaded symbols from replacing those names.
  auto init = reinterpret_cast<int (*)(unsigned)>(::dlsym(other, "zebInit"));
  auto initBoard = reinterpret_cast<decltype(&zebInitBoard)>(::dlsym(other, "zebInitBoard"));
  auto setEeprom = reinterpret_cast<decltype(&zebSetEEPROM)>(::dlsym(other, "zebSetEEPROM"));
  auto free = reinterpret_cast<int (*)()>(::dlsym(other, "zebFree"));
  // The other copy starts with ZEB_VERSION_CALVIEW, a version constant different from the one the
  // test's copy uses.
  ASSERT_EQ(init(ZEB_VERSION_CALVIEW), ZEB_OK);
  BoardConfigBlock block = blockAt(kVarnelBase);
  BoardHandle theirs = 0;
  ASSERT_EQ(initBoard(ZEB_BOARD_VARNEL, &block, &theirs), ZEB_OK);

  // If either copy saved the bytes it held in memory, the other's last byte would be gone. The
  // result must be 0x11, 0x22, 0x33, 0x44, one byte from each call in turn.
  EXPECT_EQ(zebSetEEPROM(mine, 0, 0x11), ZEB_OK);
  EXPECT_EQ(setEeprom(theirs, 1, 0x22), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(mine, 2, 0x33), ZEB_OK);
  EXPECT_EQ(setEeprom(theirs, 3, 0x44), ZEB_OK);
  // zebFree runs while the other copy's code is still mapped, before dlclose unmaps it.
  free();
  ::dlclose(other);

  Json eeprom = sim_.boards()["boards"][0]["eeprom"];
  EXPECT_EQ(eeprom, Json({0x11, 0x22, 0x33, 0x44}));
}

// Two programs saving one file, each through a name of its own, while a
// third starts the library over and over through another.
struct NamesCase {
  // The case's label, printed by PrintTo.
  const char *what;
  // In this case boards2.json is a second name for the same file.
  bool hardLink;         // "boards2.json" is a second hard link of the file
  // Index 0 and 1 are the two writers' names and index 2 is the reader's. Each one is the path
  // that child sets in ZEBUD_SIM.
  const char *names[3];  // the writers' and the reader's, in the scratch folder
};

void PrintTo(const NamesCase &c, std::ostream *os) {
  *os << c.what;
}

class SharedFileTest : public SimTest, public testing::WithParamInterface<NamesCase> {};

// Three pipes set the timing. A writer blocks on go until the parent closes its write end, so both
// start together. Everyone watches stop, and the writers send counts. A child's own copies of
// write ends are closed, so only the parent's close ends a wait.
TEST_P(SharedFileTest, TwoProcessesWritingAtOnceLoseNoWriteAndNoReaderSeesHalfAFile) {
  // Both save for 2 s from the same moment on.
  constexpr auto kRun = std::chrono::seconds(2);
  const NamesCase &c = GetParam();
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  doc["notes"] = std::string(64 << 10, 'p');  // a save written in place is long enough to meet
  sim_.write(doc);
  // A file with two links is saved in place, as HardLinkedFileIsWrittenInPlaceAndSaysSoOnce shows,
  // so this case tests in-place saves from two programs.
  if (c.hardLink) {
    ASSERT_EQ(::link(sim_.boardsPath().c_str(), sim_.dir().file("boards2.json").c_str()), 0);
  }
  ASSERT_EQ(::symlink("boards.json", sim_.dir().file("link.json").c_str()), 0);
  ASSERT_EQ(::mkdir(sim_.dir().file("sub").c_str(), 0755), 0);
  int go[2];
  int stop[2];
  int counts[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
  // A poll with timeout 0 returns at once. Once every write end of stop is closed, the read end
  // reports a hang-up and poll returns 1. Until then it returns 0.
  const auto stopped = [&stop] {
    pollfd told{stop[0], POLLIN, 0};
    return ::poll(&told, 1, 0) != 0;
  };
  // Each process writes its own half of the EEPROM, round and round, and
  // tells how many writes it made.
  auto writer = [&](int n) {
    quiet();
    ::close(go[1]);
    ::close(stop[1]);
    ::setenv("ZEBUD_SIM", sim_.dir().file(c.names[n]).c_str(), 1);
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) return 1;
    BoardConfigBlock block = blockAt(kVarnelBase);
    BoardHandle handle = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) return 2;
    char start = 0;
    (void)::read(go[0], &start, 1);  // the end of the pipe: both go
    int writes = 0;
    // At least 64 writes are made, so each of the writer's 64 addresses is set at least once.
    // Writer 0 covers addresses 0 to 63 and writer 1 covers 64 to 127. The byte written is the
    // count cut to 8 bits.
    for (; writes < 64 || !stopped(); ++writes) {
      if (zebSetEEPROM(handle, static_cast<uint16_t>(64 * n + writes % 64),
                       static_cast<uint8_t>(writes)) != ZEB_OK) {
        return 3;
      }
    }
    // An 8-byte write to a pipe is below PIPE_BUF, so it is atomic. The two writers' records
    // cannot interleave.
    const std::array<int, 2> told{n, writes};
    if (::write(counts[1], told.data(), sizeof told) != sizeof told) return 5;
    return zebFree() == ZEB_OK ? 0 : 4;
  };
  // The reader starts the library over and over. A start that met a half-written file would fail
  // and end the reader with status 5.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    quiet();
    ::close(go[1]);
    ::close(stop[1]);
    ::setenv("ZEBUD_SIM", sim_.dir().file(c.names[2]).c_str(), 1);
    while (!stopped()) {
      if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ::_exit(5);
      zebFree();
    }
    ::_exit(0);
  }
  pid_t children[2];
  for (int n = 0; n < 2; ++n) {
    children[n] = ::fork();
    ASSERT_GE(children[n], 0);
    if (children[n] == 0) ::_exit(writer(n));
  }
  ::close(go[0]);
  ::close(stop[0]);
  ::close(counts[1]);
  ::close(go[1]);
  // Both writers save while the parent sleeps. Closing stop afterwards tells all three children to
  // finish.
  std::this_thread::sleep_for(kRun);
  ::close(stop[1]);
  // A writer that died before telling leaves its count at 0, and read then returns 0 at end of
  // file. The check that follows rejects any record whose index is not 0 or 1.
  std::array<int, 2> writes{};
  for (int n = 0; n < 2; ++n) {
    std::array<int, 2> told{};
    if (::read(counts[0], told.data(), sizeof told) == sizeof told && told[0] >= 0 && told[0] < 2) {
      writes[static_cast<size_t>(told[0])] = told[1];
    }
  }
  ::close(counts[0]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no start, 3: a refused save";
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a start failed";
  std::printf("%d and %d changes saved at once\n", writes[0], writes[1]);
  Json eeprom;
  ASSERT_NO_THROW(eeprom = sim_.boards()["boards"][0]["eeprom"]) << "the file is not JSON";
  ASSERT_EQ(eeprom.size(), 128u);
  // Each address must hold the last value written to it, so the final file shows that no save was
  // lost.
  for (size_t address = 0; address < 128; ++address) {
    const int count = writes[address / 64];
    const int slot = static_cast<int>(address % 64);
    // The last write to this address: the largest i < count with i % 64 == slot.
    const int last = slot + (count - 1 - slot) / 64 * 64;
    EXPECT_EQ(eeprom[address], last & 0xFF) << "address " << address;
  }
  // A save by rename would have put a new file, with a single link, under one name. In the
  // hard-link case the count must stay 2, and otherwise 1.
  EXPECT_EQ(std::filesystem::hard_link_count(sim_.boardsPath()), c.hardLink ? 2u : 1u);
}

// The cases check that writers using different names for one file still take turns. The names are
// the same name, two hard links, a symlink, and a path through sub/...
INSTANTIATE_TEST_SUITE_P(
    Names, SharedFileTest,
    testing::Values(NamesCase{"one name", false, {"boards.json", "boards.json", "boards.json"}},
                    NamesCase{"two hard links, read through a link and ..",
                              true,
                              {"boards.json", "boards2.json", "sub/../link.json"}},
                    NamesCase{"a link and a .. path, read through the name",
                              false,
                              {"link.json", "sub/../boards.json", "boards.json"}}),
    testsupport::ByWhat());

// The file is made read-only after it is written but before the start, so only saves meet the
// fault.
TEST_F(SaveTest, ReadOnlyFileFailsEachChangeButWarnsOnce) {
  Json doc = boardsFile(Json::array({{{"kind", "serial"}, {"base", 0x300}}}));
  sim_.write(doc);
  ASSERT_EQ(::chmod(sim_.boardsPath().c_str(), 0444), 0);
  std::string before = readText(sim_.boardsPath());
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  StderrCapture capture;
  // Writes to port 0x300 choose the register index and writes to 0x301 set its value, as reg below
  // does. 4 chooses register 4.
  zebOutp(0x300, 4);
  int first = zebOutp(0x301, 0x21);
  int second = zebOutp(0x301, 0x22);
  std::string err = capture.text();
  EXPECT_NE(first, ZEB_OK);
  EXPECT_NE(second, ZEB_OK);
  // Two refused changes give one warning line. The second refusal has the same reason and is not
  // told again.
  ASSERT_EQ(linesOf(err).size(), 1u) << err;
  EXPECT_TRUE(err.starts_with("zebud: " + sim_.boardsPath() + ": ")) << err;
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  uint8_t value = 0xAA;
  // Reading 0 back shows the refused value was never taken into the board's memory either.
  zebInp(0x301, &value);
  EXPECT_EQ(value, 0) << "a change the file cannot keep is not made";
  EXPECT_EQ(readText(sim_.boardsPath()), before);
}

// The serial board's EEPROM starts as [7] and the analog board's as [9]. The file is then made
// read-only, and each board tries to change byte 0.
TEST_F(SaveTest, EepromWriteThatCannotBeKeptLeavesTheBoardBusyAndTheByteAsItWas) {
  Json doc = boardsFile(
      Json::array({{{"kind", "serial"}, {"base", 0x300}, {"eeprom", {7}}},
                   {{"kind", "analog"}, {"type", 15}, {"base", 0x340}, {"eeprom", {9}}}}));
  doc["clock"] = "virtual";
  sim_.write(doc);
  ASSERT_EQ(::chmod(sim_.boardsPath().c_str(), 0444), 0);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  StderrCapture quiet;  // the read-only file's warning is checked elsewhere
  zebOutp(0x305, 0x55);
  EXPECT_NE(zebOutp(0x304, 0x80), ZEB_OK);  // write 0x55 to EEPROM byte 0
  // The clock is virtual here. After this wait the write cycle would have finished had it been
  // kept, yet bit 0x80 must still show busy.
  zebSleep(1000);
  uint8_t status = 0;
  zebInp(0x304, &status);
  EXPECT_EQ(status & 0x80, 0x80) << "the write cycle never completes";
  zebOutp(0x304, 0);  // the next command (a read) is served again
  zebSleep(1);
  zebInp(0x304, &status);
  uint8_t byte = 0;
  zebInp(0x305, &byte);
  EXPECT_EQ(status & 0x80, 0);
  // Byte 0 reads back 7, its value in the file, not the refused 0x55.
  EXPECT_EQ(byte, 7);

  // A block that sets only the base, with every other field zero.
  BoardConfigBlock block{};
  block.base = 0x340;
  BoardHandle handle = 0;
  ASSERT_EQ(zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle), ZEB_OK);
  EXPECT_NE(zebSetEEPROM(handle, 0, 0x42), ZEB_OK);
  zebGetEEPROM(handle, 0, &byte);
  // The API write is refused in the same way, and the byte keeps the 9 from the file.
  EXPECT_EQ(byte, 9);
}

// The test runs as root only, because it must save first as root and then as a second user.
TEST_F(SaveTest, AnotherUsersLockFileDoesNotStopASave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  open(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  // root saved first, and left no lock file of its own that could stop others.
  ASSERT_EQ(zebSetEEPROM(openVarnel(), 0, 1), ZEB_OK);
  zebFree();
  // Root's save leaves only boards.json in the folder, with no lock file that another user could
  // fail to open.
  EXPECT_EQ(namesIn(sim_.dir().path()), std::set<std::string>{"boards.json"});
  // Modes 0666 and 0777 let user 65534 write the file and create files in its folder.
  ASSERT_EQ(::chmod(sim_.boardsPath().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(std::filesystem::path(sim_.boardsPath()).parent_path().c_str(), 0777), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group is changed before the user, since a process that is no longer root cannot change
    // its group. Exit statuses 3 to 6 tell which step failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) _exit(4);
    BoardConfigBlock block = blockAt(kVarnelBase);
    BoardHandle handle = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) _exit(5);
    _exit(zebSetEEPROM(handle, 1, 0x77) == ZEB_OK ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sim_.boards()["boards"][0]["eeprom"][1], 0x77);
}

// Runs a start and a save as user nobody; its wait status.
int startAndSaveAsNobody(uint8_t value) {
  const pid_t child = ::fork();
  if (child == 0) {
    // setgroups drops the supplementary groups the child inherited from root. setgid alone would
    // keep them, and with them root's group access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) _exit(4);
    BoardConfigBlock block = blockAt(kVarnelBase);
    BoardHandle handle = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) _exit(5);
    _exit(zebSetEEPROM(handle, 1, value) == ZEB_OK ? 0 : 6);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Runs as root only. Root's save under umask 077 must not leave the file, or any new file, private
// to root.
TEST_F(SaveTest, RootsUmaskOrAnOldLockFileShutsNoUserOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // The user's file in the user's folder; root saves a change to it under umask 077.
  sim_.write(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  const std::string folder = sim_.dir().path();
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(sim_.boardsPath().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sim_.boardsPath().c_str(), 0644), 0);
  // The old umask is kept so that it can be restored after root's save.
  const mode_t umask = ::umask(077);
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(openVarnel(), 0, 1), ZEB_OK);
  zebFree();
  ::umask(umask);
  // Root's save added no name beside boards.json.
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"boards.json"});
  int status = startAndSaveAsNobody(0x77);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no start, 6: a refused save";
  // A private lock file of root's, as an earlier version made one, is nothing to the user.
  writeText(sim_.boardsPath() + ".lock", "");
  // A lock file owned by root with mode 0600 cannot be opened by user 65534. The save that follows
  // must still work.
  ASSERT_EQ(::chmod((sim_.boardsPath() + ".lock").c_str(), 0600), 0);
  status = startAndSaveAsNobody(0x78);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no start, 6: a refused save";
  // Root's 1 is at address 0. The second save by user 65534, 0x78, replaced the first one's 0x77
  // at address 1.
  EXPECT_EQ(sim_.boards()["boards"][0]["eeprom"], Json({1, 0x78}));
  struct stat st {};
  ASSERT_EQ(::stat(sim_.boardsPath().c_str(), &st), 0);
  // Root's save kept the owner and the 0644 mode.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SaveTest, AFailedSavesReasonIsToldAgainOnceASaveHasWorkedSince) {
  ScopedEnv limit("ZEBUD_LOCK_TIMEOUT", "1.2");  // read when the library opens
  open(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  BoardHandle handle = openVarnel();
  const std::string file = sim_.boardsPath();
  StderrCapture capture;
  // Each save fails with ZEB_ERR_BACKEND. The expected lines below show which of them print.
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_EQ(zebSetEEPROM(handle, 0, 1), ZEB_ERR_BACKEND);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A save that works lets an earlier reason be told again the next time it happens.
  EXPECT_EQ(zebSetEEPROM(handle, 0, 2), ZEB_OK);
  {
    // Another program's lock: a lock of this process on another open file.
    fileio::Fd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // flock locks belong to an open file description, so this lock on a second descriptor blocks
    // the library's lock even within one process.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The library waits 1.2 s for the lock, printing the waiting line first and then the refusal.
    EXPECT_EQ(zebSetEEPROM(handle, 0, 3), ZEB_ERR_BACKEND);
    EXPECT_EQ(zebSetEEPROM(handle, 0, 4), ZEB_ERR_BACKEND);  // the same reason: not told again
  }
  // The lock is the test process's own, so the message names the test's pid.
  const std::string holder = "held by process " + std::to_string(::getpid());
  const std::string cannot = "zebud: " + file + ": cannot save a board change: ";
  EXPECT_EQ(
      linesOf(capture.text()),
      (std::vector<std::string>{
          cannot + "the file is read-only",
          "zebud: waiting for the lock on " + file + ", " + holder + " (giving up after 1.2 s)",
          cannot + "the lock on " + file + " is still taken, " + holder + " after 1.2 s"}));
  // Read-only once more, after the lock's refusal and a save that worked.
  StderrCapture again;
  EXPECT_EQ(zebSetEEPROM(handle, 0, 5), ZEB_OK);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_EQ(zebSetEEPROM(handle, 0, 6), ZEB_ERR_BACKEND);
  EXPECT_EQ(linesOf(again.text()), std::vector<std::string>{cannot + "the file is read-only"});
  // 5 is the last byte that was saved. The refused 6 never reached the file.
  EXPECT_EQ(sim_.board()["eeprom"][0], 5);
}

TEST_F(SaveTest, HardLinkedFileIsWrittenInPlaceAndSaysSoOnce) {
  open(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  const std::string other = sim_.dir().file("boards.bak");
  ASSERT_EQ(::link(sim_.boardsPath().c_str(), other.c_str()), 0);
  BoardHandle handle = openVarnel();
  StderrCapture capture;
  EXPECT_EQ(zebSetEEPROM(handle, 0, 0x11), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(handle, 1, 0x22), ZEB_OK);
  // Two saves print one notice. It warns that a save written in place can be cut short if the
  // program is killed.
  EXPECT_EQ(linesOf(capture.text()),
            std::vector<std::string>{"zebud: " + sim_.boardsPath() +
                                     ": written in place, as it has other hard links: a program "
                                     "killed while it saves (SIGKILL, a power cut) can leave it "
                                     "cut short"});
  EXPECT_EQ(sim_.board()["eeprom"], Json({0x11, 0x22}));
  // Both names show the same text, because the file was written in place and not replaced.
  EXPECT_EQ(readText(other), readText(sim_.boardsPath())) << "one file under two names";
}

// --- every write is saved, weighed against the file, not against a copy ---

BoardHandle handleAt(uint8_t type, uint16_t base) {
  BoardConfigBlock block = blockAt(base);
  BoardHandle handle = 0;
  return zebInitBoard(type, &block, &handle) == ZEB_OK ? handle : 0;
}

// Step 0 and 2 are program A's writes, step 1 program B's in between.
int daScan(int step) {
  // A writes 100 at steps 0 and 2, and B writes 200 at step 1. A's last write equals A's first, so
  // it only reaches the file if the save is weighed against the file, which holds B's 200. Every
  // code past the fourth is 0.
  static const int32_t kCodes[3] = {100, 200, 100};
  int32_t codes[16] = {kCodes[step], kCodes[step], kCodes[step], kCodes[step]};
  DAScanRecord record{{1, 1, 1, 1}, codes};
  return zebDAConvertScan(handleAt(ZEB_BOARD_HALDEN, 0x280), &record);
}

int daChannels(int step) {
  // A sets channels 0 and 1, B all four, then A 0 and 1 again, one of them anew.
  static const int32_t kCodes[3][4] = {{100, 101}, {200, 201, 202, 203}, {100, 102}};
  // Only the first four codes are set.
  int32_t codes[16] = {kCodes[step][0], kCodes[step][1], kCodes[step][2], kCodes[step][3]};
  // The four flags choose channels. Step 1 sets all four, and steps 0 and 2 set channels 0 and 1.
  // Channel 0's second 100 equals A's first write and must still replace B's 200. Channels 2 and 3
  // keep B's 202 and 203.
  DAScanRecord record{{1, 1, step == 1 ? 1 : 0, step == 1 ? 1 : 0}, codes};
  return zebDAConvertScan(handleAt(ZEB_BOARD_HALDEN, 0x280), &record);
}

int output(int step) {
  // B writes 7 at step 1 and A writes 5 at steps 0 and 2. The file must end with 5, though A had
  // written 5 before.
  return zebDIOOutputByte(handleAt(ZEB_BOARD_HALDEN, 0x280), 0, step == 1 ? 7 : 5);
}

// Byte 0 of the Varnel board. A writes 0x11 twice, with B's 0x22 between.
int eeprom(int step) {
  return zebSetEEPROM(handleAt(ZEB_BOARD_VARNEL, 0x340), 0, step == 1 ? 0x22 : 0x11);
}

int reg(int step) {
  // Chooses register 4, then writes its value. A failure to choose it is returned as is.
  const int index = zebOutp(0x300, 4);
  return index != ZEB_OK ? index : zebOutp(0x301, step == 1 ? 0x22 : 0x11);
}

struct WriteCase {
  const char *what;
  // Makes the step-th write. Steps 0 and 2 run in the test process and step 1 in a forked child.
  int (*write)(int step);
  size_t board;       // its place in the file
  const char *value;  // where the write goes in it, as a JSON pointer
  Json expected;      // A's last write
};

class EveryWriteTest : public SimTest, public testing::WithParamInterface<WriteCase> {};

// The board list's order, DAQ at 0, Varnel at 1 and serial at 2, is what each case's board index
// refers to.
TEST_P(EveryWriteTest, ProgramAsWriteAfterBsIsInTheFile) {
  const WriteCase &c = GetParam();
  open(boardsFile(
      Json::array({testsupport::daqBoard(0x280), testsupport::analogBoard(ZEB_BOARD_VARNEL, 0x340),
                   testsupport::serialBoard(0x300)})));
  ASSERT_EQ(c.write(0), ZEB_OK);
  const pid_t other = ::fork();
  if (other == 0) {
    // A forked child starts with a copy of the parent's library state. Freeing it and starting
    // again makes B read the file afresh, as a separate program would.
    zebFree();  // B is a program of its own, with its own start
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ::_exit(2);
    ::_exit(c.write(1) == ZEB_OK ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(c.write(2), ZEB_OK);
  // For example, "/eeprom/0" in board 1 gives the Varnel board's byte 0. It must hold A's 0x11.
  EXPECT_EQ(sim_.board(c.board)[Json::json_pointer(c.value)], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryWriteTest,
    testing::Values(WriteCase{"D/A scan", daScan, 0, "/da", {100, 100, 100, 100}},
                    WriteCase{
                        "D/A scan of two channels", daChannels, 0, "/da", {100, 102, 202, 203}},
                    WriteCase{"digital output", output, 0, "/dio_out", 5},
                    WriteCase{"EEPROM byte", eeprom, 1, "/eeprom/0", 0x11},
                    WriteCase{"register", reg, 2, "/registers/4", 0x11}),
    testsupport::ByWhat());

// Both of A's second writes repeat values the file already holds, 5 and 0x11.
TEST_F(SaveTest, AValueTheFileHoldsAlreadyIsNotWrittenAgain) {
  open(boardsFile(Json::array(
      {testsupport::daqBoard(0x280), testsupport::analogBoard(ZEB_BOARD_VARNEL, 0x340)})));
  ASSERT_EQ(output(0), ZEB_OK);
  ASSERT_EQ(eeprom(0), ZEB_OK);
  struct stat first {};
  ASSERT_EQ(::stat(sim_.boardsPath().c_str(), &first), 0);
  ASSERT_EQ(output(2), ZEB_OK);
  ASSERT_EQ(eeprom(2), ZEB_OK);
  struct stat second {};
  ASSERT_EQ(::stat(sim_.boardsPath().c_str(), &second), 0);
  // With a single link, a save replaces the file by rename, so an unchanged inode shows that no
  // save took place.
  EXPECT_EQ(second.st_ino, first.st_ino) << "the file was replaced";
  EXPECT_EQ(sim_.board(0)["dio_out"], 5);
  EXPECT_EQ(sim_.board(1)["eeprom"][0], 0x11);
}

// --- saves that cannot finish, and readers meanwhile ---

enum class Fault { fileSizeLimit, fullDisk };

struct UnfinishedCase {
  const char *what;
  bool hardLink;  // saved in place
  Fault fault;
};

// No SimTest here, since the test makes its own SimSession in a folder that may sit on a small
// disk.
class UnfinishedSaveTest : public testing::TestWithParam<UnfinishedCase> {};

using testsupport::PrintTo;

TEST_P(UnfinishedSaveTest, RefusesTheChangeAndLeavesTheFileByteForByte) {
  const UnfinishedCase &c = GetParam();
  // Mounting the small disk needs root. Only the full-disk cases are skipped without it.
  if (c.fault == Fault::fullDisk && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ScratchDir outer;
  const std::string disk = outer.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  std::optional<testsupport::SmallDisk> small;
  if (c.fault == Fault::fullDisk) {
    // A 64 KiB disk mounted at disk. If it is not tmpfs, the test is skipped.
    small.emplace(disk, 64 << 10);
    if (small->kind() != testsupport::SmallDisk::Kind::kTmpfs) GTEST_SKIP() << "no tmpfs here";
  }
  testsupport::SimSession sim(testsupport::SimSession::Trace::kOff, disk);
  // In the library's own layout, two pages less a few bytes: the change (a
  // first EEPROM byte) makes the file need a third.
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  // Setting notes to "" first lets formatJson measure everything except the padding. Since p needs
  // no escaping, each p adds one byte. If the rest formats to 150 bytes, notes gets 8188 - 150 =
  // 8038 p's, and the file is exactly 8188 bytes.
  doc["notes"] = "";
  doc["notes"] = std::string(2 * 4096 - 4 - sim::formatJson(doc).size(), 'p');
  const std::string old = sim::formatJson(doc);
  ASSERT_EQ(old.size(), 2 * 4096 - 4);
  writeText(sim.boardsPath(), old);
  const std::string other = sim.dir().file("boards.bak");
  if (c.hardLink) {
    ASSERT_EQ(::link(sim.boardsPath().c_str(), other.c_str()), 0);
  }
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  BoardHandle handle = openVarnel();

  // The fault is set up after the start and after the board is opened, so only the save meets it.
  std::optional<testsupport::FileSizeLimit> limit;
  if (small) {
    fileio::Fd filler(
        ::open(sim.dir().file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Writes 4 KiB blocks until one fails. The next line checks that the disk is full and not
    // failing for another reason.
    while (fileio::writeAll(filler.get(), std::string(4096, 'f'))) {
    }
    ASSERT_EQ(errno, ENOSPC);
  } else {
    limit.emplace(4096);
  }
  const std::set<std::string> before = namesIn(sim.dir().path());
  StderrCapture capture;
  const int status = zebSetEEPROM(handle, 0, 0x42);
  const std::string err = capture.text();
  // The size limit ends as soon as the save returns, before the test reads any file.
  limit.reset();

  EXPECT_EQ(status, ZEB_ERR_BACKEND);
  // The message must end with the system's text for the error: ENOSPC when the disk is full, EFBIG
  // when the size limit is passed.
  const std::string reason = std::strerror(c.fault == Fault::fullDisk ? ENOSPC : EFBIG);
  EXPECT_NE(err.find("cannot save a board change: " + reason), std::string::npos) << err;
  EXPECT_TRUE(readText(sim.boardsPath()) == old) << "the file changed";
  if (c.hardLink) {
    EXPECT_TRUE(readText(other) == old) << "its other name changed";
  }
  // No temporary file or lock file is left beside the file.
  EXPECT_EQ(namesIn(sim.dir().path()), before);
  uint8_t value = 0;
  EXPECT_EQ(zebGetEEPROM(handle, 0, &value), ZEB_OK);
  // Byte 0 still reads erased. A save that failed must not change memory either.
  EXPECT_EQ(value, 0xFF) << "a change the file could not keep was made";
  zebFree();
  // The file left behind must still start the library.
  EXPECT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK) << "the next start";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfinishedSaveTest,
    testing::Values(UnfinishedCase{"by rename past a file size limit", false, Fault::fileSizeLimit},
                    UnfinishedCase{"by rename on a full disk", false, Fault::fullDisk},
                    UnfinishedCase{"in place past a file size limit", true, Fault::fileSizeLimit},
                    UnfinishedCase{"in place on a full disk", true, Fault::fullDisk}),
    testsupport::ByWhat());

// A soak test that counts starts which fail while another program saves in place.
TEST_F(SaveTest, ReadersNeverSeeASaveWrittenInPlaceHalfDone) {
  // One program saves in place (the file has a second name) as fast as it
  // can; another starts the library over and over meanwhile, for 20 s.
  constexpr auto kRun = std::chrono::seconds(20);
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  doc["notes"] = std::string(64 << 10, 'p');  // a long write, easy to catch half done
  sim_.write(doc);
  const std::string other = sim_.dir().file("boards.bak");
  // The second name makes every save an in-place write.
  ASSERT_EQ(::link(sim_.boardsPath().c_str(), other.c_str()), 0);
  int stop[2];
  int counts[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    quiet();
    if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ::_exit(2);
    BoardConfigBlock block = blockAt(kVarnelBase);
    BoardHandle handle = 0;
    if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) ::_exit(3);
    ::close(stop[1]);
    for (unsigned i = 0;; ++i) {
      pollfd told{stop[0], POLLIN, 0};
      if (::poll(&told, 1, 0) != 0) ::_exit(0);
      // Cycles through all 128 addresses, with the byte being the count cut to 8 bits.
      if (zebSetEEPROM(handle, i % 128, static_cast<uint8_t>(i)) != ZEB_OK) ::_exit(4);
    }
  }
  const pid_t reader = ::fork();
  if (reader == 0) {
    quiet();
    std::array<long, 2> tally{};  // starts, failed starts
    // The reader runs on its own clock for kRun and counts every start and every failed start.
    for (auto end = std::chrono::steady_clock::now() + kRun;
         std::chrono::steady_clock::now() < end;) {
      ++tally[0];
      if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ++tally[1];
      zebFree();
    }
    ::_exit(::write(counts[1], tally.data(), sizeof tally) == sizeof tally ? 0 : 1);
  }
  ::close(counts[1]);
  std::array<long, 2> tally{};
  // This read blocks until the reader has finished its 20 s, so the writer is stopped only after
  // that.
  const ssize_t got = ::read(counts[0], tally.data(), sizeof tally);
  ::close(stop[1]);
  int readerStatus = 0;
  int writerStatus = 0;
  ::waitpid(reader, &readerStatus, 0);
  ::waitpid(writer, &writerStatus, 0);
  ::close(stop[0]);
  ::close(counts[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof tally));
  EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << readerStatus;
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << writerStatus;
  std::printf("%ld starts, %ld failed, while another program saved in place\n", tally[0], tally[1]);
  // Adds the counts to gtest's XML report as well as to standard output.
  RecordProperty("starts", std::to_string(tally[0]));
  RecordProperty("failed_starts", std::to_string(tally[1]));
  EXPECT_GT(tally[0], 0);
  EXPECT_EQ(tally[1], 0) << "of " << tally[0] << " starts";
  // All of the writer's saves kept both names, so every one of them was written in place.
  EXPECT_EQ(std::filesystem::hard_link_count(sim_.boardsPath()), 2u) << "saved in place";
}

// Whether fd has something to read (or its writer closed it) within wait.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  // poll returns 1 for data or for a closed writer, 0 at the timeout and -1 on error. An error
  // counts as not readable.
  return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

// What fd gives until `wanted` is in it, its writer closes it, or `wait` has
// passed.
std::string readUntil(int fd, std::string_view wanted, std::chrono::milliseconds wait) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (text.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // left is worked out again each round, so the rounds together wait no longer than wait.
    if (left.count() <= 0 || !readable(fd, left)) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // 0 means every writer has closed the pipe.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(SaveTest, AReaderWaitsForASaveWrittenInPlaceHalfDoneThenSeesItWhole) {
  // The soak test above, made deterministic: the save is held half written
  // (the store's fault point), and a program starting meanwhile must wait
  // for the lock, say so, and then read the new file, whole.
  constexpr uint16_t kAddress = 5;
  // 0xA5 is a byte other than those in the file before, so the reader's byte shows which file it
  // read.
  constexpr uint8_t kNewByte = 0xA5;
  constexpr auto kDeadline = std::chrono::seconds(30);  // never waits for ever
  // Compact, unlike the library's layout, so that a save changes the file's
  // first half too; the board comes after the long notes, so a start that
  // read the file half written would find the old byte in the old half.
  const Json doc = {{"clock", "virtual"},
                    {"notes", std::string(64 << 10, 'p')},
                    {"boards", Json::array({varnelAt(kVarnelBase)})}};
  // dump() writes the compact form, so the new text differs from the old one from the board's
  // first key onward.
  writeText(sim_.boardsPath(), doc.dump());
  const std::string old = readText(sim_.boardsPath());
  ASSERT_EQ(::link(sim_.boardsPath().c_str(), sim_.dir().file("boards.bak").c_str()), 0);
  int paused[2];  // writer -> test: half the file is written
  int resume[2];  // test -> writer: go on
  int said[2];    // the reader's standard error
  int result[2];  // the reader's statuses and the byte it read
  // All four pipes are close-on-exec.
  for (int *pipe : {paused, resume, said, result}) ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);

  const pid_t writer = ::fork();
  if (writer == 0) {
    quiet();
    // Only the test holds the far ends: its closing them is what they tell.
    for (const int fd : {paused[0], resume[1], said[0], said[1], result[0], result[1]}) ::close(fd);
    // The writer drives the store directly, without the C API, so that it can set the pause.
    sim::Store store(sim_.boardsPath());
    // Runs once half the new text is written. It sends one byte, then waits until the test closes
    // resume. If either step fails, or the wait reaches kDeadline, the writer ends with status 5.
    store.pauseHalfWay([&] {
      if (::write(paused[1], "h", 1) != 1 || !readable(resume[0], kDeadline)) ::_exit(5);
    });
    // store.save returns ZEB_OK when the change is saved, and the writer's exit status reports
    // that.
    const sim::BoardRef ref{0, "analog", kVarnelBase, ZEB_BOARD_VARNEL, -1};
    ::_exit(store.save(ref, sim::setArrayElement("eeprom", kAddress, kNewByte, 0xFF)) == ZEB_OK
                ? 0
                : 4);
  }
  ::close(paused[1]);
  ::close(resume[0]);
  // halfDone is read at once, while the writer is still held at its pause.
  const bool writerPaused = readable(paused[0], kDeadline);
  // The file as the paused writer left it: the new text's first half over the old file.
  const std::string halfDone = readText(sim_.boardsPath());

  // Runs the public start, board and read calls. got starts at -1, so any step it never reached
  // shows as -1.
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(resume[1]);
    ::dup2(said[1], 2);
    std::array<int, 4> got{-1, -1, -1, -1};  // zebInit, zebInitBoard, zebGetEEPROM, the byte
    got[0] = zebInit(ZEB_VERSION_PORTWISE);
    BoardConfigBlock block = blockAt(kVarnelBase);
    BoardHandle handle = 0;
    if (got[0] == ZEB_OK) got[1] = zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle);
    uint8_t byte = 0;
    if (got[1] == ZEB_OK) got[2] = zebGetEEPROM(handle, kAddress, &byte);
    got[3] = byte;
    ::_exit(::write(result[1], got.data(), sizeof got) == sizeof got ? 0 : 1);
  }
  ::close(said[1]);
  ::close(result[1]);
  // The library says a wait for the lock after a second of it.
  const std::string waiting = readUntil(said[0], "waiting for the lock", kDeadline);
  // With timeout 0, this tells whether the reader had already finished while the writer was still
  // paused.
  const bool readerDone = readable(result[0], std::chrono::milliseconds(0));
  ::close(resume[1]);  // the writer goes on

  std::array<int, 4> got{-1, -1, -1, -1};
  // Once the writer goes on, the reader has up to 30 s to send its four results.
  const bool answered =
      readable(result[0], kDeadline) && ::read(result[0], got.data(), sizeof got) == sizeof got;
  for (const pid_t child : {writer, reader}) {
    // Without an answer, both children are killed so that waitpid below cannot hang.
    if (!answered) ::kill(child, SIGKILL);
  }
  int writerStatus = 0;
  int readerStatus = 0;
  ::waitpid(writer, &writerStatus, 0);
  ::waitpid(reader, &readerStatus, 0);
  for (const int fd : {paused[0], said[0], result[0]}) ::close(fd);

  ASSERT_TRUE(writerPaused) << "the save never reached its half-way point";
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << writerStatus;
  const std::string whole = readText(sim_.boardsPath());
  ASSERT_NE(whole, old) << "the save changed nothing";
  // Half the new text over the old file; where the file system reserves no
  // room, the new text's tail beyond the old end is there already.
  const size_t half = whole.size() / 2;
  // Suppose the old file is 65,600 bytes and the new 65,700. Then half is 32,850. halfDone's first
  // 32,850 bytes must match the new text, and bytes 32,850 to 65,599 must be the old file's.
  ASSERT_LT(half, old.size());
  EXPECT_TRUE(halfDone.starts_with(whole.substr(0, half)) &&
              halfDone.compare(half, old.size() - half, old, half) == 0 && halfDone != whole &&
              halfDone != old)
      << "the writer was not paused half way through an in-place write: " << halfDone.size()
      << " bytes, " << old.size() << " before, " << whole.size() << " after";
  EXPECT_NE(waiting.find("waiting for the lock on " + sim_.boardsPath()), std::string::npos)
      << "the reader did not wait: " << waiting;
  // Had the reader finished before the test let the writer go on, it would have read the
  // half-written file.
  EXPECT_FALSE(readerDone) << "the reader finished while the file was half written";
  ASSERT_TRUE(answered) << "the reader never finished";
  EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << readerStatus;
  EXPECT_EQ(got[0], ZEB_OK) << "zebInit read the file half written";
  EXPECT_EQ(got[1], ZEB_OK);
  EXPECT_EQ(got[2], ZEB_OK);
  // The reader waited for the lock and then read the saved file, with 0xA5 at address 5.
  EXPECT_EQ(got[3], kNewByte) << "the reader saw the old file, not the saved one";
  EXPECT_EQ(std::filesystem::hard_link_count(sim_.boardsPath()), 2u) << "saved in place";
}

// --- ending signals while a second thread saves ---

struct TerminationCase {
  const char *what;
  bool unnamed;  // the file system makes unnamed temporary files
};

// Run once where temporary files have no name and once where they do.
class TerminationTest : public SimTest, public testing::WithParamInterface<TerminationCase> {};

TEST_P(TerminationTest, NoTemporaryFileIsLeftByAProgramSavingFromASecondThread) {
  // Each run ends the program by SIGTERM or SIGHUP at a random moment while
  // a second thread saves, one save after another, and the main thread waits.
  constexpr int kTries = 100;
  Json doc = boardsFile(Json::array({varnelAt(kVarnelBase)}));
  doc["notes"] = std::string(256 << 10, 'p');  // most of a save is then its writing
  sim_.write(doc);
  // A fixed seed, so each run's kill delays repeat from one test run to the next.
  std::minstd_rand random(24);
  int leftovers = 0;
  int otherEnds = 0;
  for (int run = 0; run < kTries; ++run) {
    // Runs alternate between SIGTERM and SIGHUP.
    const int signal = run % 2 == 0 ? SIGTERM : SIGHUP;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    if (program == 0) {
      // In the named case the child must first turn unnamed files off. If it cannot, it ends with
      // status 90, which counts as an end other than by its signal.
      if (!GetParam().unnamed && !testsupport::withoutUnnamedFiles()) ::_exit(90);
      ::signal(signal, SIG_DFL);
      quiet();
      if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ::_exit(2);
      BoardConfigBlock block = blockAt(kVarnelBase);
      BoardHandle handle = 0;
      if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) ::_exit(3);
      // The thread saves with no end and signals after its first save. The main thread then blocks
      // in join, so a signal can reach the program while it is saving on a second thread.
      std::thread saver([handle, told = ready[1]] {
        for (unsigned i = 0;; ++i) {
          zebSetEEPROM(handle, i % 128, static_cast<uint8_t>(i));
          if (i == 0) (void)::write(told, "s", 1);
        }
      });
      saver.join();
      ::_exit(4);
    }
    ::close(ready[1]);
    char saved = 0;
    (void)::read(ready[0], &saved, 1);  // the first save is made: the thread is in its loop
    ::close(ready[0]);
    // Up to 19,999 microseconds after the first save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ::kill(program, signal);
    int status = 0;
    ::waitpid(program, &status, 0);
    // The program must end by the very signal it was sent, even if the library handles that signal
    // on the way.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != signal) ++otherEnds;
    for (const std::string &name : namesIn(sim_.dir().path())) {
      // The lock file does not count. Any other boards.json.* name is a temporary file left
      // behind, and it is removed so that it cannot count again in the next run.
      if (name.starts_with("boards.json.") && name != "boards.json.lock") {
        ++leftovers;
        std::filesystem::remove(sim_.dir().file(name));
      }
    }
    // Each run must leave a file that still parses.
    ASSERT_NO_THROW(sim_.boards()) << "after run " << run;
  }
  std::printf("%d of %d runs left a temporary file\n", leftovers, kTries);
  EXPECT_EQ(leftovers, 0);
  EXPECT_EQ(otherEnds, 0) << "runs that did not end by their signal";
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminationTest,
                         testing::Values(TerminationCase{"unnamed temporary files", true},
                                         TerminationCase{"named temporary files", false}),
                         testsupport::ByWhat());

// Runs the child, traced, to its stopNumber-th stop at a system call's entry
// or exit, and kills it there with SIGKILL; false when it ended before.
// A SIGKILL takes effect as the process goes between kernel and user mode,
// so its system calls' edges are the moments a kill can land between.
bool killAtSystemCall(pid_t child, int stopNumber) {
  // The first stop is the child's own raise(SIGSTOP) just after PTRACE_TRACEME. Before that point
  // the tracer cannot set options.
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return false;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int signal = 0;
  for (int stops = 0;;) {
    // Resumes the child up to its next system-call entry or exit, passing on any signal it had
    // pending.
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0) return false;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return false;
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // the child's own signal, passed on
    } else if (++stops == stopNumber) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // True only if the child died of this SIGKILL.
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
  }
}

TEST_F(SaveTest, NoCopyAKilledSaveLeftOutlivesTheNextSave) {
  // SIGKILL at a random system call of a program saving one change after
  // another (past its start, within its first saves), 200 times; then one
  // more save.
  constexpr int kKills = 200;
  sim_.write(boardsFile(Json::array({varnelAt(kVarnelBase)})));
  std::minstd_rand random(34);
  // Counts names as long as "boards.json.XXXXXX", 18 characters, that begin with "boards.json.".
  // "boards.json.lock" is 16 characters long, so it is not counted.
  const auto copies = [this] {
    int found = 0;
    for (const std::string &name : namesIn(sim_.dir().path())) {
      found += name.size() == std::string("boards.json.XXXXXX").size() &&
               name.starts_with("boards.json.");
    }
    return found;
  };
  int left = 0;
  for (int run = 0; run < kKills; ++run) {
    const pid_t program = ::fork();
    if (program == 0) {
      quiet();
      // The child stops itself straight after asking to be traced, so every system call of the
      // start and the saves can be counted.
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
      ::raise(SIGSTOP);
      if (zebInit(ZEB_VERSION_PORTWISE) != ZEB_OK) ::_exit(2);
      BoardConfigBlock block = blockAt(kVarnelBase);
      BoardHandle handle = 0;
      if (zebInitBoard(ZEB_BOARD_VARNEL, &block, &handle) != ZEB_OK) ::_exit(3);
      for (unsigned i = 0;; ++i) {
        // Adding run makes each run write bytes other than the last run's, so each save changes
        // the file.
        if (zebSetEEPROM(handle, i % 128, static_cast<uint8_t>(i + run)) != ZEB_OK) ::_exit(4);
      }
    }
    // A stop between 300 and 899.
    ASSERT_TRUE(killAtSystemCall(program, 300 + static_cast<int>(random() % 600)))
        << "run " << run << ": the program ended before it could be killed";
    // Counts runs after which a copy was still there. Copies are not removed between runs.
    left += copies() > 0;
  }
  // The test process's own start and save must clear every copy that the kills left.
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  EXPECT_EQ(zebSetEEPROM(openVarnel(), 0, 0x42), ZEB_OK);
  std::printf("a copy beside the file after %d of %d kills\n", left, kKills);
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(namesIn(sim_.dir().path()), std::set<std::string>{"boards.json"});
  EXPECT_EQ(sim_.board()["eeprom"][0], 0x42);
}

struct DefaultPlaceCase {
  const char *name;
  std::optional<std::string> xdgStateHome;  // relative to the scratch folder
  std::string expectedFile;                 // likewise
};

void PrintTo(const DefaultPlaceCase &c, std::ostream *os) {
  *os << c.name;
}

class DefaultFileTest : public testing::Test,
                        public testing::WithParamInterface<DefaultPlaceCase> {};

TEST_P(DefaultFileTest, FirstUseCreatesTheDefaultBoards) {
  const DefaultPlaceCase &c = GetParam();
  ScratchDir dir;
  // Unsetting ZEBUD_SIM, ZEBUD_BACKEND and ZEBUD_TRACE, and pointing HOME at the scratch folder,
  // makes the library choose its default file under the scratch folder.
  ScopedEnv sim("ZEBUD_SIM", std::nullopt);
  ScopedEnv backend("ZEBUD_BACKEND", std::nullopt);
  ScopedEnv trace("ZEBUD_TRACE", std::nullopt);
  ScopedEnv home("HOME", dir.path());
  // When the case has no path, XDG_STATE_HOME is unset, and the file falls back to
  // HOME/.local/state.
  ScopedEnv xdg("XDG_STATE_HOME",
                c.xdgStateHome ? std::optional(dir.file(*c.xdgStateHome)) : std::nullopt);
  // The first start creates the file, along with the missing folders, such as state/deeper/zebud.
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  zebFree();
  std::string file = dir.file(c.expectedFile);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(Json::parse(readText(file)), sim::defaultBoards());

  // A second start uses the file as it is now.
  Json changed = Json::parse(readText(file));
  // boards[0] is the serial board. Byte 0 is changed so that the next start can be told to have
  // read the edited file.
  changed["boards"][0]["eeprom"][0] = 0x77;
  writeText(file, changed.dump());
  ASSERT_EQ(zebInit(ZEB_VERSION_PORTWISE), ZEB_OK);
  uint8_t value = 0;
  // Command 0 at port 0x304 reads EEPROM byte 0 into port 0x305, as in the busy-board test.
  zebOutp(0x304, 0);
  zebInp(0x305, &value);
  zebFree();
  EXPECT_EQ(value, 0x77);
}

INSTANTIATE_TEST_SUITE_P(Places, DefaultFileTest,
                         testing::Values(DefaultPlaceCase{"XdgStateHome", "state/deeper",
                                                          "state/deeper/zebud/boards.json"},
                                         DefaultPlaceCase{"HomeFallback", std::nullopt,
                                                          ".local/state/zebud/boards.json"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The parts of a reference voltage: sign, whole volts, then a 17-bit count of 10 uV.
double referenceVolts(const Json &eeprom, size_t at) {
  // For example, bytes 0x04, 0xC3, 0x50 give whole volts (4 >> 1) & 0x3F = 2 and a count of 0xC350
  // = 50000. That is 2 + 0.5 = 2.50 V. Setting bit 0x80 of the first byte would make it -2.50 V.
  int b0 = eeprom[at], b1 = eeprom[at + 1], b2 = eeprom[at + 2];
  double volts = ((b0 >> 1) & 0x3F) + (((b0 & 1) << 16) | (b1 << 8) | b2) / 100000.0;
  return (b0 & 0x80) ? -volts : volts;
}

TEST(DefaultBoardsTest, AnalogEepromsHoldDistinctModesABootModeAndSixReferences) {
  Json boards = sim::defaultBoards()["boards"];
  std::set<std::vector<int>> allModes;
  int analogBoards = 0;
  for (const Json &board : boards) {
    if (board["kind"] != "analog") continue;
    ++analogBoards;
    const Json &eeprom = board["eeprom"];
    // Each analog EEPROM has 128 bytes. Sixteen 4-byte modes take bytes 64 to 127.
    ASSERT_EQ(eeprom.size(), 128u);
    std::vector<std::vector<int>> modes;
    for (size_t m = 0; m < 16; ++m) {
      modes.push_back(
          {eeprom[64 + 4 * m], eeprom[65 + 4 * m], eeprom[66 + 4 * m], eeprom[67 + 4 * m]});
      allModes.insert(modes.back());
    }
    std::vector<int> boot{eeprom[0], eeprom[1], eeprom[2], eeprom[3]};
    // Bytes 0 to 3 hold the boot mode, which must be one of the board's own sixteen modes.
    EXPECT_NE(std::find(modes.begin(), modes.end(), boot), modes.end()) << board["type"];
    const double expected[] = {5.00, 10.00, -5.00, 2.50, -2.50, 1.25};
    for (size_t i = 0; i < 6; ++i) {
      // Six 3-byte references start at byte 32, so they lie at 32, 35, 38, 41, 44 and 47.
      EXPECT_NEAR(referenceVolts(eeprom, 32 + 3 * i), expected[i], 1e-9) << board["type"];
    }
  }
  EXPECT_EQ(analogBoards, 3);
  // Three boards with 16 modes each give 48, so no mode is repeated within a board or between
  // boards.
  EXPECT_EQ(allModes.size(), 48u) << "modes repeat within or across boards";
}

TEST(DefaultBoardsTest, SerialEepromPacksEightPortsAndMixedProtocols) {
  const Json doc = sim::defaultBoards();
  const Json &eeprom = doc["boards"][0]["eeprom"];
  std::set<int> addresses, interrupts, protocols;
  for (int port = 0; port < 8; ++port) {
    // Each port's address byte is shifted left by 3. For example, a byte of 0x60 gives 0x300. All
    // eight addresses must differ.
    addresses.insert(eeprom[port].get<int>() << 3);
    interrupts.insert(eeprom[8 + port].get<int>());
    // Two bits per port, four ports to a byte, in bytes 16 and 17. Port 5 is read from byte 17,
    // bits 2 and 3.
    protocols.insert((eeprom[16 + port / 4].get<int>() >> (2 * (port % 4))) & 3);
  }
  EXPECT_EQ(addresses.size(), 8u);
  EXPECT_EQ(interrupts.size(), 8u);
  EXPECT_EQ(protocols, (std::set<int>{0, 1, 3}));
  // Bytes 18 to 31 are left erased.
  for (int i = 18; i < 32; ++i) EXPECT_EQ(eeprom[i], 0xFF) << i;
}

}  // namespace
}  // namespace zebud::test
