// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "config_file.h"
#include "scripted_state.h"
#include "support/case_names.h"
#include "support/files.h"

namespace portwise {
namespace {

using testing::describe;
using testing::sampleImage;
using testing::ScriptedState;
using testsupport::ByWhat;
using testsupport::FileSizeLimit;
using testsupport::PrintTo;
using testsupport::readText;
using testsupport::ScratchDir;
using testsupport::writeText;

// Builds one port section the way formatConfigFile writes it: a header numbered from 1, the
// address as hex text, the interrupt in decimal, then the protocol code and name as one string,
// with every line ending in CR LF.
std::string portLines(int number, const char *address, int interrupt, const char *protocol) {
  return "[PORT " + std::to_string(number) + "]\r\nADDRESS=" + address +
         "\r\nINTERRUPT=" + std::to_string(interrupt) + "\r\nSERIALPROTOCOL=" + protocol + "\r\n";
}

// This is the exact text the first test expects formatConfigFile to give for sampleImage(). It has
// one BASEADDRESS line plus eight sections of four lines, 33 lines in all. Port 7 has address 0
// and port 8 has interrupt 255, the top of the byte the board keeps.
const std::string kSampleFile =
    "BASEADDRESS=300\r\n" + portLines(1, "3f8", 4, "0 RS232") + portLines(2, "2f8", 3, "1 RS422") +
    portLines(3, "3e8", 5, "3 RS485") + portLines(4, "2e8", 7, "0 RS232") +
    portLines(5, "100", 10, "3 RS485") + portLines(6, "108", 11, "3 RS485") +
    portLines(7, "0", 0, "0 RS232") + portLines(8, "7f8", 255, "1 RS422");

TEST(ConfigFile, FormatsThirtyThreeCrLfLines) {
  // Comparing the whole string checks several things at once: the CR LF endings, lower-case hex
  // without a 0x prefix, the 1-based headers and the line count.
  EXPECT_EQ(formatConfigFile(sampleImage()), kSampleFile);
  // The writer does not look at `loaded`: an empty image is zeros and RS232.
  std::string empty = "BASEADDRESS=0\r\n";
  for (int p = 1; p <= kPortCount; ++p) empty += portLines(p, "0", 0, "0 RS232");
  // A default image is all zeros, and protocolName(0) gives RS232, so each section reads "0", 0
  // and "0 RS232".
  EXPECT_EQ(formatConfigFile(BoardImage{}), empty);
}

// Writes an image and reads it back into a fresh state. Every field must come back, and only the
// reader sets loaded.
TEST(ConfigFile, RoundTrip) {
  ScratchDir folder;
  const std::string name = folder.file("board.cfg");
  ScriptedState writer;
  writer.state.image = sampleImage();
  // The address -8 is written with %x as fffffff8, then read back into a uint32 and cast to int32,
  // which gives -8 again. Protocol 2 is written with the name RS485; the reader ignores that name.
  writer.state.image.ports[2] = {-8, -1, 2};  // odd values survive too
  EXPECT_TRUE(writeConfigFile(writer.state, name));
  EXPECT_EQ(writer.output(), "Configuration Saved\n\n");

  ScriptedState reader;
  EXPECT_TRUE(readConfigFile(reader.state, name));
  BoardImage expected = writer.state.image;
  expected.loaded = true;
  EXPECT_EQ(describe(reader.state.image), describe(expected));
  // Only the interrupt warns. Protocol 2 lies within 0 to 3, and addresses are never
  // range-checked.
  EXPECT_EQ(reader.output(),
            "Warning: port 2 ([PORT 3]): interrupt -1 is outside 0 to 255\n"
            "Configuration loaded to memory\n\n");
}

// The expected image is startImage() with these changes applied in order. An entry with port -1
// sets the base from its second value and leaves the rest unused.
struct ReadCase {
  const char *what;
  std::string file;
  // Changes from the image the reader starts with: {port, address, interrupt, protocol};
  // port -1 sets the base from `address`.
  std::vector<std::array<std::int64_t, 4>> changes;
};

// Every case starts from the same non-zero image so that a field the file
// does not reach visibly keeps its value.
BoardImage startImage() {
  // Every field starts non-zero, and every port starts with protocol 2, which no case's file
  // gives. So a 2, an interrupt of 20 or more, or an address from 0x500 up in the result shows a
  // field the reader never reached.
  BoardImage image;
  image.base = 0x2a0;
  for (int n = 0; n < kPortCount; ++n) image.ports[n] = {0x500 + 8 * n, 20 + n, 2};
  return image;
}

// Drops every CR. The cases expect each "\r\n" in the reader's patterns to match a bare LF as
// well.
std::string lfOnly(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// After each LF, inserts a CR LF line, a line of two spaces and a tab line. The expected result is
// unchanged, so the whitespace in the patterns skips all of these.
std::string withBlankLines(std::string text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "\r\n  \n\t\n";
  }
  return out;
}

// This is the sample file as changes to startImage(). The protocol column holds the codes 0, 1 and
// 3 from the file, never the starting 2.
const std::vector<std::array<std::int64_t, 4>> kSampleChanges = {
    {-1, 0x300, 0, 0}, {0, 0x3f8, 4, 0},  {1, 0x2f8, 3, 1}, {2, 0x3e8, 5, 3},  {3, 0x2e8, 7, 0},
    {4, 0x100, 10, 3}, {5, 0x108, 11, 3}, {6, 0, 0, 0},     {7, 0x7f8, 255, 1}};

std::string firstPortsOnly() {
  // Up to and including port 2's INTERRUPT line.
  const auto cut = kSampleFile.find("SERIALPROTOCOL", kSampleFile.find("[PORT 2]"));
  return kSampleFile.substr(0, cut);
}

// A first character that no pattern starts with, such as a blank line, a space or a lower-case
// key, stops every pattern in the same place, so nothing loads. In the overflow case, fffffffff
// saturates to 0xffffffff, which becomes -1 once cast to int32. In the long-name case, the second
// port gets its address but keeps interrupt 21 and protocol 2.
const ReadCase kReadCases[] = {
    {"CR LF as written", kSampleFile, kSampleChanges},
    {"LF only", lfOnly(kSampleFile), kSampleChanges},
    {"blank lines between entries", withBlankLines(kSampleFile), kSampleChanges},
    {"no line end at the end", kSampleFile.substr(0, kSampleFile.size() - 2), kSampleChanges},
    {"leading blank line matches nothing", "\r\n" + kSampleFile, {}},
    {"leading space matches nothing", " " + kSampleFile, {}},
    {"empty file", "", {}},
    {"keys are case-sensitive", "baseaddress=300\r\n[PORT 1]\r\n", {}},
    {"header numbers are ignored: ports go in file order",
     "BASEADDRESS=300\r\n[PORT 8]\r\nADDRESS=3f8\r\nINTERRUPT=4\r\nSERIALPROTOCOL=0 RS232\r\n"
     "[PORT 5]\r\nADDRESS=2f8\r\nINTERRUPT=3\r\nSERIALPROTOCOL=1 RS422\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 4, 0}, {1, 0x2f8, 3, 1}}},
    {"the protocol name is ignored",
     "BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=3f8\r\nINTERRUPT=4\r\nSERIALPROTOCOL=1 RS485\r\n"
     "[PORT 2]\r\nADDRESS=2f8\r\nINTERRUPT=3\r\nSERIALPROTOCOL=3 RS232\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 4, 1}, {1, 0x2f8, 3, 3}}},
    {"a protocol name of any length",
     "BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=3f8\r\nINTERRUPT=4\r\nSERIALPROTOCOL=3 " +
         std::string(5000, 'N') + "\r\n[PORT 2]\r\nADDRESS=2f8\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 4, 3}, {1, 0x2f8, 21, 2}}},
    {"protocol without a name: the next line's first word is taken as the name",
     "BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=3f8\r\nINTERRUPT=4\r\nSERIALPROTOCOL=3\r\n"
     "[PORT 2]\r\nADDRESS=2f8\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 4, 3}}},
    {"0x prefixes and upper-case digits",
     "BASEADDRESS=0x2A8\r\n[PORT 1]\r\nADDRESS=0X3F8\r\n",
     {{-1, 0x2a8, 0, 0}, {0, 0x3f8, 20, 2}}},
    {"partial file: the rest keeps its values",
     firstPortsOnly(),
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 4, 0}, {1, 0x2f8, 3, 2}}},
    {"a value that does not scan stops every later pattern",
     "BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=zz\r\nINTERRUPT=4\r\n" + kSampleFile,
     {{-1, 0x300, 0, 0}}},
    {"a missing line: the next pattern carries on at the same place",
     "BASEADDRESS=300\r\n[PORT 1]\r\nINTERRUPT=4\r\nSERIALPROTOCOL=3 RS485\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x500, 4, 3}}},
    {"numbers that overflow saturate",
     "BASEADDRESS=123456789abcdef\r\n[PORT 1]\r\nADDRESS=fffffffff\r\n"
     "INTERRUPT=99999999999999\r\nSERIALPROTOCOL=-99999999999999 RS485\r\n",
     {{-1, 0xffffffff, 0, 0}, {0, -1, INT32_MAX, INT32_MIN}}},
    {"binary garbage", std::string("\0\xff\x80[PORT\x01\r\n", 11) + kSampleFile, {}},
    {"garbage after a good start",
     "BASEADDRESS=300\r\n[PORT 1]\r\nADDRESS=3f8\r\n\x01\x02\xfe INTERRUPT=4\r\n",
     {{-1, 0x300, 0, 0}, {0, 0x3f8, 20, 2}}},
};

class TolerantReader : public ::testing::TestWithParam<ReadCase> {};

// Every case writes its text to a real file, so the reader goes through openStream and fstat just
// as it would for a user's file.
TEST_P(TolerantReader, LoadsWhatMatchesAndKeepsTheRest) {
  const ReadCase &c = GetParam();
  ScratchDir folder;
  const std::string name = folder.file("board.cfg");
  writeText(name, c.file);
  ScriptedState session;
  session.state.image = startImage();
  // True in every case, because the file opened, however little of it matched.
  EXPECT_TRUE(readConfigFile(session.state, name));

  BoardImage expected = startImage();
  expected.loaded = true;  // whatever matched, the file counts as loaded
  for (const auto &change : c.changes) {
    if (change[0] < 0) {
      expected.base = static_cast<std::uint32_t>(change[1]);
    } else {
      // A changed port replaces all three fields, so each entry must list the port's final
      // address, interrupt and protocol, including fields the file left alone.
      expected.ports[change[0]] = {static_cast<std::int32_t>(change[1]),
                                   static_cast<std::int32_t>(change[2]),
                                   static_cast<std::int32_t>(change[3])};
    }
  }
  EXPECT_EQ(describe(session.state.image), describe(expected));
  // Only the ending is checked, because some cases print range warnings first; the overflow case
  // does.
  EXPECT_TRUE(session.output().ends_with("Configuration loaded to memory\n\n"));
}

INSTANTIATE_TEST_SUITE_P(Files, TolerantReader, ::testing::ValuesIn(kReadCases), ByWhat());

// Values the board cannot hold still load, each with a warning. The warning gives the 0-based port
// index and the 1-based section header. Port 4's values, 255 and 3, sit exactly on the bounds and
// draw no warning.
TEST(ConfigFile, ValuesTheBoardCannotHoldLoadWithAWarningNamingThePort) {
  ScratchDir folder;
  const std::string name = folder.file("board.cfg");
  writeText(name, "BASEADDRESS=300\r\n" + portLines(1, "3f8", 4, "0 RS232") +
                      portLines(2, "2f8", 256, "4 RS485") + portLines(3, "3e8", -1, "-1 RS485") +
                      portLines(4, "2e8", 255, "3 RS485"));
  ScriptedState session;
  EXPECT_TRUE(readConfigFile(session.state, name));
  EXPECT_EQ(session.output(),
            "Warning: port 1 ([PORT 2]): interrupt 256 is outside 0 to 255\n"
            "Warning: port 1 ([PORT 2]): protocol 4 is outside 0 to 3\n"
            "Warning: port 2 ([PORT 3]): interrupt -1 is outside 0 to 255\n"
            "Warning: port 2 ([PORT 3]): protocol -1 is outside 0 to 3\n"
            "Configuration loaded to memory\n\n");
  // The stored values are the file's own: nothing is clamped or masked at load time.
  EXPECT_EQ(session.state.image.ports[1].interrupt, 256);
  EXPECT_EQ(session.state.image.ports[1].protocol, 4);
  EXPECT_TRUE(session.state.image.loaded);
}

struct UnopenableCase {
  const char *what;
  std::string name;  // relative to a scratch folder
};

class Unopenable : public ::testing::TestWithParam<UnopenableCase> {};

// A missing name, a folder and a name too long for the system must all print the message and
// return false. The image is left untouched, so loaded stays false as in startImage().
TEST_P(Unopenable, AFileThatCannotBeOpenedLeavesTheImageAlone) {
  ScratchDir folder;
  const std::string name = folder.file(GetParam().name);
  ScriptedState session;
  session.state.image = startImage();
  EXPECT_FALSE(readConfigFile(session.state, name)) << name.substr(0, 60);
  EXPECT_EQ(session.output(), "Could not open file\n");
  EXPECT_EQ(describe(session.state.image), describe(startImage()));
}

INSTANTIATE_TEST_SUITE_P(Names, Unopenable,
                         ::testing::Values(UnopenableCase{"missing file", "missing.cfg"},
                                           UnopenableCase{"a folder", "."},
                                           UnopenableCase{"name too long", std::string(5000, 'x')}),
                         ByWhat());

// The save goes through a symbolic link. The link must still be a link afterwards, and its target
// must hold the new text.
TEST(ConfigFile, SaveReplacesARegularFileAndKeepsALinkALink) {
  ScratchDir folder;
  const auto target = folder.file("real.cfg");
  const auto link = folder.file("link.cfg");
  writeText(target, "old contents");
  std::filesystem::create_symlink(target, link);
  const int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(writeConfigFile(session.state, link));
  EXPECT_EQ(session.output(), "Configuration Saved\n\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readText(target), kSampleFile);
  // The old file was replaced, not rewritten: whoever still has it sees it whole.
  std::string old(64, '\0');
  // Reads at most 64 bytes through the descriptor opened before the save. A failed read returns
  // -1, which is clamped to 0 so that resize is never handed a huge size.
  old.resize(
      static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reader, old.data(), old.size()))));
  ::close(reader);
  EXPECT_EQ(old, "old contents");
  // Nothing is left behind but the two names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// A save keeps what the file is: its mode, its owner and group, its other names.
TEST(ConfigFile, SaveKeepsTheModeOfAPrivateFile) {
  ScratchDir folder;
  const auto name = folder.file("board.cfg");
  writeText(name, "old contents");
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(writeConfigFile(session.state, name));
  struct stat after {};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  // Masks off the file-type bits so that only the permission bits are compared.
  EXPECT_EQ(after.st_mode & 07777, 0600U);
  EXPECT_EQ(readText(name), kSampleFile);
}

TEST(ConfigFile, SaveByRootKeepsTheOwnerAndGroupOfAUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t kNobody = 65534;
  ScratchDir folder;
  const auto name = folder.file("board.cfg");
  writeText(name, "old contents");
  ASSERT_EQ(::chown(name.c_str(), kNobody, kNobody), 0);
  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(writeConfigFile(session.state, name));
  struct stat after {};
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_gid, kNobody);
  EXPECT_EQ(readText(name), kSampleFile);
}

TEST(ConfigFile, SaveKeepsAHardLinkedFileOneFile) {
  ScratchDir folder;
  const auto name = folder.file("board.cfg");
  const auto other = folder.file("other.cfg");
  // The old text is longer than the new. Matching the whole file afterwards proves that none of
  // its tail survives.
  writeText(name, std::string(2000, 'o'));  // longer than the new text: the rest goes
  std::filesystem::create_hard_link(name, other);
  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(writeConfigFile(session.state, name));
  EXPECT_EQ(readText(name), kSampleFile);
  EXPECT_EQ(readText(other), kSampleFile);
  // Both names show the new text and the link count is still 2, so the file was not split into
  // two.
  EXPECT_EQ(std::filesystem::hard_link_count(name), 2U);
}

TEST(ConfigFile, SaveWritesAPipeInPlace) {
  ScratchDir folder;
  const auto fifo = folder.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first, without blocking, so that the save's open for writing finds a
  // reader at once instead of waiting for one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ScriptedState session;
  session.state.image = sampleImage();
  EXPECT_TRUE(writeConfigFile(session.state, fifo));
  EXPECT_EQ(session.output(), "Configuration Saved\n\n");
  std::string received(4096, '\0');
  const ssize_t n = ::read(reader, received.data(), received.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  received.resize(static_cast<std::size_t>(n));
  // The whole text arrives in one read. It is far shorter than 4096 bytes and was written before
  // this read.
  EXPECT_EQ(received, kSampleFile);
  struct stat after;
  ASSERT_EQ(::stat(fifo.c_str(), &after), 0);
  // The FIFO is still a FIFO: a save writes to it in place rather than replacing it.
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

struct FailedSaveCase {
  const char *what;
  std::string name;  // relative to a scratch folder that holds "board.cfg"
  bool fullDisk;
};

class FailedSave : public ::testing::TestWithParam<FailedSaveCase> {};

TEST_P(FailedSave, SaysSoAndLeavesTheOldFile) {
  const FailedSaveCase &c = GetParam();
  ScratchDir folder;
  const std::string existing = folder.file("board.cfg");
  writeText(existing, "old contents");
  const std::string name = c.name.starts_with("/") ? c.name : folder.file(c.name);
  ScriptedState session;
  session.state.image = sampleImage();
  {
    // The file-size limit lasts only for this block. It covers the save, not the check of the old
    // file that follows.
    std::optional<FileSizeLimit> limit;
    if (c.fullDisk) limit.emplace(100);
    EXPECT_FALSE(writeConfigFile(session.state, name));
  }
  EXPECT_EQ(session.output(), "Could not save file\n");
  EXPECT_EQ(readText(existing), "old contents");
  // A failed save leaves only board.cfg, with its old contents, and no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file was left behind";
}

// The 100-byte limit is below the 33-line text, so the write fails part way. /dev/full starts with
// "/" and is used as given: it is written in place, and that write fails.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedSave,
    ::testing::Values(FailedSaveCase{"write fails part way", "board.cfg", true},
                      FailedSaveCase{"folder missing", "no/such/board.cfg", false},
                      FailedSaveCase{"a file stands where the folder should be", "board.cfg/x.cfg",
                                     false},
                      FailedSaveCase{"name too long", std::string(300, 'n'), false},
                      FailedSaveCase{"device full", "/dev/full", false}),
    ByWhat());

}  // namespace
}  // namespace portwise
