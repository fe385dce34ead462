// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "input.h"
#include "support/case_names.h"

namespace {

using console::Input;

// Each case named after the text it reads, spelled out where GoogleTest
// allows only letters, digits and underscores: "-10.5\r\n" -> "Minus10Dot5CrNl".
struct ByInput {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    std::string name;
    // Each byte up to the terminating zero is mapped on its own, and bytes without a case are kept
    // as they are: "0x300\n" gives "0", "x", "3", "0", "0" unchanged, then "Nl", so the name is
    // "0x300Nl".
    for (const char *c = info.param.input; *c != '\0'; ++c) {
      switch (*c) {
        case '-':
          name += "Minus";
          break;
        case '+':
          name += "Plus";
          break;
        case '.':
          name += "Dot";
          break;
        case '\n':
          name += "Nl";
          break;
        case '\r':
          name += "Cr";
          break;
        case ' ':
          name += "_";
          break;
        default:
          name += *c;
      }
    }
    // Only the empty input yields no characters at all, and GoogleTest does not accept an empty
    // test name, so that case is called "Empty".
    return name.empty() ? "Empty" : name;
  }
};

// Found by argument-dependent lookup, since the case structs share this namespace; the requires
// clause limits it to structs with an input member, so a failing case prints as its quoted text
// instead of raw bytes.
template <class Case>
requires requires(const Case &c) {
  c.input;
}
void PrintTo(const Case &c, std::ostream *os) {
  *os << '"' << c.input << '"';
}

// Drains the input through get() until it reports the end and returns the bytes no scan took;
// because it consumes them, each test calls it after every scan it checks.
std::string rest(Input &in) {
  std::string out;
  while (auto c = in.get()) out.push_back(static_cast<char>(*c));
  return out;
}

// scans is the expected result of scanHex, value the target afterwards, and left the bytes that
// must stay unread.
struct HexCase {
  const char *input;
  bool scans;
  std::uint32_t value;
  const char *left;
};

class ScanHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ScanHex, ReadsDigitsWithOptionalPrefixAndLeavesTheRest) {
  const HexCase &c = GetParam();
  Input in{std::string_view(c.input)};
  // The target starts at 7, a value no successful case produces, so the failing cases show that a
  // failed scan leaves the target untouched.
  std::uint32_t value = 7;
  EXPECT_EQ(console::scanHex(in, value), c.scans);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(rest(in), c.left);
}

// Traced: "  \n\n 3F8 tail" skips spaces and line ends, reads 3, F, 8 as 0x3f8 whatever the letter
// case, and leaves " tail"; "ffffffffff" needs forty bits, so the value stops at 0xffffffff while
// all ten digits are still consumed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScanHex,
    ::testing::Values(
        HexCase{"300", true, 0x300, ""}, HexCase{"0x300\n", true, 0x300, "\n"},
        HexCase{"  \n\n 3F8 tail", true, 0x3f8, " tail"}, HexCase{"0X1aB", true, 0x1ab, ""},
        HexCase{"0xg", true, 0, "xg"},  // the 0 is a number; "x" is left for the next read
        HexCase{"0", true, 0, ""},
        HexCase{"zz\n", false, 7, "zz\n"},  // text that does not scan stays in the input
        HexCase{"-1", false, 7, "-1"}, HexCase{"", false, 7, ""},
        HexCase{"ffffffffff", true, 0xffffffff, ""},  // saturates, all digits taken
        HexCase{"123456789012345678901234567890 x", true, 0xffffffff, " x"}),
    ByInput());

struct DecCase {
  const char *input;
  bool scans;
  std::int32_t value;
  const char *left;
};

class ScanDec : public ::testing::TestWithParam<DecCase> {};

TEST_P(ScanDec, ReadsSignedNumbersAndSaturates) {
  const DecCase &c = GetParam();
  Input in{std::string_view(c.input)};
  // 99 marks an untouched target, as 7 does for the hex cases.
  std::int32_t value = 99;
  EXPECT_EQ(console::scanDec(in, value), c.scans);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(rest(in), c.left);
}

// "2147483648" is one above INT32_MAX and clamps to it; "- 5" shows that a sign without a digit
// after it fails and is given back; "0x10" reads only the 0, since decimal scanning takes no
// prefix, leaving "x10".
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScanDec,
    ::testing::Values(
        DecCase{"4\n", true, 4, "\n"}, DecCase{"\n\n  -12x", true, -12, "x"},
        DecCase{"+7", true, 7, ""}, DecCase{"-", false, 99, "-"}, DecCase{"- 5", false, 99, "- 5"},
        DecCase{"abc", false, 99, "abc"}, DecCase{"2147483647", true, 2147483647, ""},
        DecCase{"2147483648", true, 2147483647, ""}, DecCase{"-2147483648", true, INT32_MIN, ""},
        DecCase{"-99999999999999999999 z", true, INT32_MIN, " z"}, DecCase{"0x10", true, 0, "x10"}),
    ByInput());

struct FloatCase {
  const char *input;
  bool scans;
  float value;
  const char *left;
};

class ScanFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(ScanFloat, ReadsDecimalNumbersWithoutLocale) {
  const FloatCase &c = GetParam();
  Input in{std::string_view(c.input)};
  float value = 9.0f;
  EXPECT_EQ(console::scan(in, "%f", {&value}), c.scans ? 1 : 0);
  // EXPECT_FLOAT_EQ allows a few units in the last place, so values such as 0.001f, which decimal
  // text cannot hit exactly, still compare equal; 9.0f above marks an untouched target.
  EXPECT_FLOAT_EQ(value, c.value);
  EXPECT_EQ(rest(in), c.left);
}

// An exponent marker without digits is not part of the number: "3e" and "3e+" assign 3 and leave
// "e" and "e+". Out-of-range magnitudes clamp, "1e999" to FLT_MAX and "-1e999" to -FLT_MAX, while
// "1e-999" underflows to 0. "-.x" has no digit, so all three bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScanFloat,
    ::testing::Values(FloatCase{"5", true, 5.0f, ""}, FloatCase{"-10.5\r\n", true, -10.5f, "\r\n"},
                      FloatCase{".25", true, 0.25f, ""}, FloatCase{"2.5e1x", true, 25.0f, "x"},
                      FloatCase{"3e", true, 3.0f, "e"}, FloatCase{"3e+", true, 3.0f, "e+"},
                      FloatCase{"1e-3", true, 0.001f, ""}, FloatCase{"1e999", true, FLT_MAX, ""},
                      FloatCase{"-1e999", true, -FLT_MAX, ""}, FloatCase{"1e-999", true, 0.0f, ""},
                      FloatCase{"-.x", false, 9.0f, "-.x"}, FloatCase{"abc", false, 9.0f, "abc"}),
    ByInput());

// Each pattern ends in "\r\n", which matches any run of white space: after "300" it swallows
// "\n\n\r\n" so the next scan starts at '[', and at the end of the text it matches nothing. Each
// call returns 1, the number of targets assigned.
TEST(ScanPattern, WhiteSpaceInPatternMatchesAnyRunIncludingNone) {
  Input in{std::string_view("BASEADDRESS=300\n\n\r\n[PORT 1]ADDRESS=3f8")};
  std::uint32_t base = 0, address = 0;
  std::int32_t port = 0;
  EXPECT_EQ(console::scan(in, "BASEADDRESS=%x\r\n", {&base}), 1);
  EXPECT_EQ(console::scan(in, "[PORT %d]\r\n", {&port}), 1);
  EXPECT_EQ(console::scan(in, "ADDRESS=%x\r\n", {&address}), 1);
  EXPECT_EQ(base, 0x300u);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(address, 0x3f8u);
}

// "ADMAX" matches, then the pattern's '=' meets a space: scan returns 0, the matched letters are
// gone, and the space is the first byte left.
TEST(ScanPattern, LiteralMismatchStopsAndLeavesTheByteUnread) {
  Input in{std::string_view("ADMAX =5\r\nADMIN=1")};
  float max = 10;
  EXPECT_EQ(console::scan(in, "ADMAX=%f\r\n", {&max}), 0);
  EXPECT_EQ(rest(in), " =5\r\nADMIN=1");
  EXPECT_EQ(max, 10.0f);
}

// The %d meets 'x' and fails, so scanning stops there: the %s is never tried, neither target
// changes, and the result 0 counts no assignment.
TEST(ScanPattern, FailedConversionKeepsTargetAndLaterTargets) {
  Input in{std::string_view("SERIALPROTOCOL=x RS232")};
  std::int32_t protocol = 3;
  std::string name = "keep";
  EXPECT_EQ(console::scan(in, "SERIALPROTOCOL=%d %s\r\n", {&protocol, console::Word{&name}}), 0);
  EXPECT_EQ(protocol, 3);
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(rest(in), "x RS232");
}

TEST(ScanPattern, WordIsConsumedWholeButKeptToItsLimit) {
  std::string longName(1000, 'R');
  std::string text = "SERIALPROTOCOL=1 " + longName + "\r\n[PORT 2]";
  Input in{std::string_view(text)};
  std::int32_t protocol = 0;
  std::string name;
  // Word's second value is the limit: all 1000 letters are read so that "\r\n" can match next, but
  // only 255 are kept; the result 2 counts both targets.
  EXPECT_EQ(console::scan(in, "SERIALPROTOCOL=%d %s\r\n", {&protocol, console::Word{&name, 255}}),
            2);
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(rest(in), "[PORT 2]");
}

// The length 6 builds the string from all six bytes rather than stopping at a zero byte; the first
// byte already differs from the pattern's 'B', so nothing is assigned whatever follows.
TEST(ScanPattern, BinaryGarbageNeverAssigns) {
  const std::string garbage("\x00\xff\x80%x\x01", 6);
  Input in{std::string_view(garbage)};
  std::uint32_t value = 5;
  EXPECT_EQ(console::scan(in, "BASEADDRESS=%x", {&value}), 0);
  EXPECT_EQ(value, 5u);
}

// A last line with no line end is still returned, and only after it does readLine report the end
// with nullopt.
TEST(ReadLine, ReturnsTheRestOfTheLineAndEndOfInput) {
  Input in{std::string_view("300\n9 tail\n" + std::string(300, 'a') + "\nlast")};
  std::uint32_t base = 0;
  ASSERT_TRUE(console::scanHex(in, base));
  EXPECT_EQ(console::readLine(in), "");  // the line end the number left behind
  EXPECT_EQ(console::readLine(in), "9 tail");
  EXPECT_EQ(console::readLine(in)->size(), 255u);  // kept to its limit, consumed whole
  EXPECT_EQ(console::readLine(in), "last");
  EXPECT_EQ(console::readLine(in), std::nullopt);
}

TEST(Input, ReadsFromADescriptorAcrossReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "12 ", 3), 3);
  ASSERT_EQ(write(fds[1], "34\n", 3), 3);
  // The two separate writes let the numbers straddle reads of the descriptor; closing the write
  // end first lets reads see end of input instead of waiting for more.
  close(fds[1]);
  Input in(fds[0]);
  std::int32_t a = 0, b = 0;
  EXPECT_TRUE(console::scanDec(in, a));
  EXPECT_TRUE(console::scanDec(in, b));
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(console::readKey(in), '\n');  // keys on a pipe are the bytes, line ends included
  // On a pipe isatty fails, so readKey's KeyMode changes nothing and the key read is a plain
  // get(), here at end of input.
  EXPECT_EQ(console::readKey(in), std::nullopt);
  close(fds[0]);
}

// A number far longer than any buffer, streamed through a pipe by a writer
// thread: "1", then `zeros` zero digits, then " tail".
struct EndlessNumberCase {
  // name titles the test; pattern holds a single conversion whose letter after the '%' chooses the
  // target; zeros counts the digits written after the leading 1.
  const char *name;
  const char *pattern;
  std::size_t zeros;
};

class EndlessNumber : public ::testing::TestWithParam<EndlessNumberCase> {};

// ru_maxrss is the process's peak resident size, in kilobytes on Linux; being a peak, a later
// difference grows only if the process rises above its earlier highest use.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_P(EndlessNumber, IsReadInConstantMemoryAndSaturates) {
  const EndlessNumberCase &c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The writer runs on its own thread because a pipe holds far less than 64 MiB, so writing
  // everything before reading would block. ok turns false at the first failed or empty write and
  // ends all further writes.
  std::thread writer([&c, fd = fds[1]] {
    const std::string zeros(1 << 16, '0');
    bool ok = ::write(fd, "1", 1) == 1;
    // The outer loop sends 64 KiB chunks, 1024 of them for 64u << 20 zeros; the inner loop repeats
    // partial writes until the chunk is fully sent.
    for (std::size_t left = c.zeros; ok && left > 0; left -= std::min(left, zeros.size())) {
      const std::size_t n = std::min(left, zeros.size());
      for (std::size_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(fd, zeros.data() + done, n - done);
        ok = w > 0;
        done += ok ? static_cast<std::size_t>(w) : 0;
      }
    }
    ok = ok && ::write(fd, " tail", 5) == 5;
    ::close(fd);
  });
  const long before = peakKilobytes();
  Input in(fds[0]);
  std::uint32_t hex = 0;
  std::int32_t dec = 0;
  float real = 0;
  // The letter after '%' picks the target, and with it the conversion, so one parameter serves all
  // three kinds.
  const char kind = c.pattern[1];
  const int assigned = kind == 'x'   ? console::scan(in, c.pattern, {&hex})
                       : kind == 'd' ? console::scan(in, c.pattern, {&dec})
                                     : console::scan(in, c.pattern, {&real});
  // Reading the remainder to end of input waits for the writer's last bytes and its close, so the
  // join after it finds a finished thread.
  const std::string left = rest(in);
  writer.join();
  close(fds[0]);
  // A "1" followed by 64 Mi zeros exceeds every type, so each kind must saturate to its largest
  // value.
  EXPECT_EQ(assigned, 1);
  if (kind == 'x') {
    EXPECT_EQ(hex, 0xffffffffu);
  } else if (kind == 'd') {
    EXPECT_EQ(dec, INT32_MAX);
  } else {
    EXPECT_EQ(real, FLT_MAX);
  }
  EXPECT_EQ(left, " tail");  // every digit was taken
  // The digits went by; none of them was kept.
  EXPECT_LT(peakKilobytes() - before, 8 * 1024);
}

// Each case streams 67,108,864 zero digits, against the 8 * 1024 kilobytes of peak growth allowed,
// so keeping the digits would fail the memory check.
INSTANTIATE_TEST_SUITE_P(Conversions, EndlessNumber,
                         ::testing::Values(EndlessNumberCase{"Hex", "%x", 64u << 20},
                                           EndlessNumberCase{"Dec", "%d", 64u << 20},
                                           EndlessNumberCase{"Float", "%f", 64u << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

// what names the case, input is the text to scan, and value the float it must give.
struct LongFloatCase {
  const char *what;
  std::string input;
  float value;
};

class LongFloat : public ::testing::TestWithParam<LongFloatCase> {};

TEST_P(LongFloat, DigitsBeyondAFloatsPrecisionStillCountTowardsItsSize) {
  const LongFloatCase &c = GetParam();
  Input in{std::string_view(c.input)};
  float value = 9.0f;
  EXPECT_EQ(console::scan(in, "%f", {&value}), 1);
  EXPECT_FLOAT_EQ(value, c.value);
  // atEnd confirms the scan took every digit and the exponent.
  EXPECT_TRUE(in.atEnd());
}

// 200 zeros put the digit count far past a float's range of about 38 powers of ten, so each case
// needs its exponent to cancel them.
const std::string kZeros(200, '0');

// Traced: "0." + 200 zeros + "1" is 1e-201 and e201 lifts it to 1; "1" + 200 zeros is 1e200 and
// e-200 brings it to 1; the fifty digits are about 1.2345e49 before e-49. The last case, 5e-201,
// lies below any float and becomes zero.
INSTANTIATE_TEST_SUITE_P(Inputs, LongFloat,
                         ::testing::Values(
                             // Leading zeros of the fraction are a power of ten...
                             LongFloatCase{"zeros after the point", "0." + kZeros + "1e201", 1.0f},
                             // ...so are the whole part's digits past the kept ones.
                             LongFloatCase{"zeros before the point", "1" + kZeros + "e-200", 1.0f},
                             LongFloatCase{"fifty digits",
                                           "12345678901234567890123456789012345678901234567890e-49",
                                           1.2345678f},
                             LongFloatCase{"negative and tiny", "-0." + kZeros + "5", -0.0f}),
                         testsupport::ByWhat());

// A pseudo-terminal whose slave side the program under test would own.
struct Pty {
  int master = -1, slave = -1;
  // The tests check master before use and take a negative one as a failed openpty.
  Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Reads the slave side, whose settings KeyMode and LineMode change when given the slave
  // descriptor.
  termios settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
};

bool sameSettings(const termios &a, const termios &b) {
  // Compares the flag words and the VMIN and VTIME entries, the parts KeyMode changes, rather than
  // the whole struct.
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(KeyMode, TerminalTakesKeysWithoutEchoAndIsRestoredAfterwards) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const termios before = pty.settings();
  // The test needs canonical mode to begin with, or seeing it cleared would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    console::KeyMode mode(pty.slave);
    termios during = pty.settings();
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still interrupts
  }
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

TEST(KeyMode, LineModeInsideGivesTheUserSettingsBackForOnePrompt) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const termios before = pty.settings();
  {
    console::KeyMode mode(pty.slave);
    {
      // LineMode hands back the saved user settings; the nested KeyMode returns early because one
      // is already active and, declared last, is destroyed first, leaving LineMode's destructor to
      // put the key settings back.
      console::LineMode line(pty.slave);
      EXPECT_TRUE(sameSettings(pty.settings(), before));
      console::KeyMode nested(pty.slave);  // a key read inside changes nothing
      EXPECT_TRUE(sameSettings(pty.settings(), before));
    }
    // KeyMode cleared both ICANON and ECHO, so the mask must show neither.
    EXPECT_FALSE(pty.settings().c_lflag & (ICANON | ECHO));
  }
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  // Once the outer KeyMode is gone no settings are saved, so LineMode's constructor returns at
  // once and its destructor does nothing.
  console::LineMode alone(pty.slave);  // without a KeyMode: nothing to do
  EXPECT_TRUE(sameSettings(pty.settings(), before));
}

class KeyModeSignal : public ::testing::TestWithParam<int> {};

// The child's wait status, or nullopt when it has not ended within the
// deadline (it is then killed, so that a fault fails the test, never hangs it).
std::optional<int> waitWithin(pid_t child, std::chrono::seconds deadline) {
  // Polls every 5 ms with WNOHANG, which returns 0 while the child runs; on timeout the child is
  // killed and reaped with a blocking wait.
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

TEST_P(KeyModeSignal, TerminalIsRestoredWhenASignalEndsTheProgram) {
  const int sig = GetParam();
  Pty pty;
  ASSERT_GE(pty.master, 0);
  const termios before = pty.settings();
  // The pipe lets the child tell the parent that KeyMode has switched the terminal, so the signal
  // is sent only after the handlers are installed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // A test run as a background job starts with SIGINT ignored, and an
    // ignored signal stays ignored across fork: the child would never end.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The blocked-signal mask is inherited across fork too, so both ending signals are unblocked
    // before KeyMode installs its handlers.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    console::KeyMode mode(pty.slave);
    ssize_t ignored = write(ready[1], "r", 1);
    (void)ignored;
    // pause returns after each handled signal, so the loop keeps the child waiting until a signal
    // ends it.
    for (;;) pause();
  }
  pollfd started{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, 5000), 1) << "the child never took the terminal";
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  EXPECT_FALSE(pty.settings().c_lflag & ICANON);
  kill(child, sig);
  const std::optional<int> status = waitWithin(child, std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the signal did not end the child within 5 s";
  // KeyMode's handler restores the terminal, resets the signal to its default and raises it again,
  // so the child must end killed by the very signal sent, not by an exit.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig);
  EXPECT_TRUE(sameSettings(pty.settings(), before));
  close(ready[0]);
  close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyModeSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(KeyMode, DoesNothingOnADescriptorThatIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The descriptor is a pipe, so isatty fails, KeyMode returns before saving anything and its
  // destructor has nothing to undo; the byte then reads as an ordinary one.
  console::KeyMode mode(fds[0]);  // must not fail or touch anything
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  Input in(fds[0]);
  EXPECT_EQ(in.get(), 'k');
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
