// SPDX-License-Identifier: LGPL-2.1-or-later
// ZEBUD_TRACE: one line per driver call, appended to a file a user names, so a
// run of a program can be compared with what the boards saw.
#pragma once

#include <string>
#include <string_view>

namespace zebud {

// One trace line as users compare it: the entry point's name, then its values
// in call order, each after one space ("zebGetEEPROM 1 0x0 0xa = 0").
class TraceLine {
 public:
  explicit TraceLine(std::string_view call) : text_(call) {}
  TraceLine &hex(unsigned value);  // " 0x7f"
  TraceLine &dec(long value);      // " 15"
  TraceLine &real(double value);   // " 250000", " 0.25"
  TraceLine &word(std::string_view word);
  TraceLine &status(int status);  // " = 0"
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// A rate or a time as people write it: "250000", "3.333333333", "0.001"
// (ten significant digits, no trailing zeros).
std::string numberText(double value);

class Trace {
 public:
  Trace() = default;
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;
  ~Trace();

  // Forget the current file so the next line reads ZEBUD_TRACE again (zebInit).
  void reset();
  // Whether lines go anywhere (ZEBUD_TRACE names a file that opened), so that
  // a call's line is only put together when it is written: a scan loop at
  // full speed would otherwise spend much of its time on text nobody reads.
  bool on() {
    if (!configured_) configure();
    return fd_ >= 0;
  }
  // Appends line and a newline with one write(2); opens the file on first use.
  void write(std::string_view line);

 private:
  void configure();
  // One line on stderr saying why, then no more tracing until the next zebInit.
  void turnOff(std::string_view why);

  bool configured_ = false;
  std::string path_;
  int fd_ = -1;
};

}  // namespace zebud
