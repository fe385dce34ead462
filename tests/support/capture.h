// SPDX-License-Identifier: GPL-2.0-or-later
// Output a test reads back: standard error while it is captured, and a stdio
// stream that writes into memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace testsupport {

// Sends file descriptor 2 into a temporary file until text() or the
// destructor, so what C stdio, iostreams and write(2) print is all caught.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Ends the capture (if still running) and returns what was caught.
  std::string text();

 private:
  void restore();
  std::FILE *file_;
  int saved_;
};

// A stdio stream whose bytes stay in memory, for code that prints to a FILE *.
class MemoryOutput {
 public:
  MemoryOutput();
  ~MemoryOutput();
  MemoryOutput(const MemoryOutput &) = delete;
  MemoryOutput &operator=(const MemoryOutput &) = delete;

  std::FILE *file() const { return file_; }
  // Everything written so far.
  std::string text();

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

}  // namespace testsupport
