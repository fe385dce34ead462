// SPDX-License-Identifier: GPL-2.0-or-later
// Small pieces the fuzz targets share beyond tests/support: an in-memory file
// with a path, a way to keep the library's one-line complaints out of the
// fuzzer's log, and the simulated PC of the targets that run a program.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/sim_session.h"

namespace fuzz {

// A file that lives in memory only; path() names it for open(2).
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz", 0)) {}
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;
  void assign(const uint8_t *data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
      ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  void assign(const std::string &text) {
    assign(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Sends standard error to /dev/null while it lives, unless FUZZ_STDERR is set
// (set it when re-running a finding, to see the sanitizer's report).
class QuietStderr {
 public:
  QuietStderr() {
    if (std::getenv("FUZZ_STDERR") != nullptr) return;
    saved_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_ = -1;
};

// The simulated PC of a target that runs a whole program, for the whole run:
// a session (ZEBUD_SIM naming its boards file, no trace, the simulated
// backend) whose folder is also the current one, so files a program saves by
// a relative name land there; all of it goes when the fuzzer ends.
// Memory-backed where the machine has it: every board change rewrites the
// boards file.
inline const testsupport::SimSession &scratchBoards() {
  static const testsupport::SimSession session(
      testsupport::SimSession::Trace::kOff, std::filesystem::is_directory("/dev/shm")
                                                ? "/dev/shm"
                                                : std::filesystem::temp_directory_path().string());
  static const testsupport::ScopedCurrentDir inside(session.dir().path());
  return session;
}

// Puts the boards file back as the run starts from it.
inline void resetBoards(const char *text) {
  testsupport::writeText(scratchBoards().boardsPath(), text);
}

}  // namespace fuzz
