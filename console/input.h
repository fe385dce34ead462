// SPDX-License-Identifier: GPL-2.0-or-later
// Console and text-file input shared by the three programs: one byte source
// with unlimited push-back, the formatted-scan reader on top of it, a line
// reader, and single key presses for calview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace console {

// Bytes from a file descriptor (standard input, an opened file) or from
// memory. Reads go straight to the descriptor (no stdio buffer), so key
// presses, prompts and line reads on one descriptor never lose bytes to each
// other. Standard output is flushed before every blocking read so a prompt
// is on screen before the program waits for its answer.
class Input {
 public:
  explicit Input(int fd);                  // does not take ownership
  explicit Input(std::string_view bytes);  // reads a copy of bytes
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;

  // Next byte (0..255), or std::nullopt at end of input or on a read error.
  std::optional<unsigned char> get();
  std::optional<unsigned char> peek();
  // Pushes a byte back; the next get() returns it. Any number may be pushed.
  void unget(unsigned char c);
  bool atEnd();                   // true when no byte is left (may block to find out)
  int fd() const { return fd_; }  // -1 for bytes from memory

 private:
  bool fill();
  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::vector<unsigned char> pushed_;
  bool ended_ = false;
};

// Targets of a formatted scan: %x into Hex, %d into Dec, %f into Float, %s
// into Word (the whole white-space-delimited word is consumed; at most
// Word::limit bytes of it are kept).
struct Word {
  std::string *text;
  std::size_t limit = 255;
};
using ScanTarget = std::variant<std::uint32_t *, std::int32_t *, float *, Word>;

// Matches `pattern` against the input the way a formatted scan does:
// - a space, '\r' or '\n' in the pattern skips any run of white space, also none;
// - any other literal byte must match exactly, else it stays unread and the scan stops;
// - %x (into uint32_t*) hexadecimal with optional "0x"/"0X" prefix,
//   %d (into int32_t*) optionally signed decimal, %f (into float*) decimal
//   floating point, %s (into Word) a word; each skips leading white space first;
//   a conversion that does not scan leaves its target unchanged, consumes
//   only the skipped white space and stops the scan.
// Numbers too large for their target saturate (hex to 0xffffffff, decimal to
// INT32_MIN/INT32_MAX); all their digits are consumed.
// Returns how many targets were assigned.
int scan(Input &in, std::string_view pattern, std::initializer_list<ScanTarget> targets);

// Convenience single-value prompts readers: skip white space (empty lines too),
// then read one number; nothing is consumed beyond the number itself.
bool scanHex(Input &in, std::uint32_t &value);
bool scanDec(Input &in, std::int32_t &value);
// Skips white space, then reads one white-space-delimited word of any length.
bool scanWord(Input &in, std::string &word);

// Reads the rest of the current line, up to and including '\n' (which is not
// stored). At most `limit` bytes are kept; the rest of a longer line is
// consumed too. Returns std::nullopt when the input has ended before any byte.
std::optional<std::string> readLine(Input &in, std::size_t limit = 255);

// Drops the rest of the current line, including its '\n'.
void skipLine(Input &in);

// Single key presses. While a KeyMode lives and the descriptor is a terminal,
// the terminal delivers each key at once and does not echo it; the settings it
// found are restored when it ends, and also when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the program. Ctrl-Z (SIGTSTP) gives the user's settings back
// before the program stops, and SIGCONT sets the mode again. A program keeps
// one KeyMode for as long as it reads keys, so that a key typed while it is
// busy is neither echoed nor held back for a line; a KeyMode made while
// another lives changes nothing. On a descriptor that is no terminal nothing
// changes.
class KeyMode {
 public:
  explicit KeyMode(int fd);
  ~KeyMode();
  KeyMode(const KeyMode &) = delete;
  KeyMode &operator=(const KeyMode &) = delete;

 private:
  int fd_;
  bool active_ = false;
};

// Inside a KeyMode: the user's own settings (echo, line editing) for a prompt
// that reads a typed line, and key mode again when the LineMode ends.
class LineMode {
 public:
  explicit LineMode(int fd);
  ~LineMode();
  LineMode(const LineMode &) = delete;
  LineMode &operator=(const LineMode &) = delete;

 private:
  bool active_ = false;
};

// One key press: the next byte of the input, read under a KeyMode on the
// input's descriptor (on a terminal, the key just pressed, without Enter and
// without echo). std::nullopt at end of input.
std::optional<unsigned char> readKey(Input &in);

}  // namespace console
