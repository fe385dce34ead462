// SPDX-License-Identifier: LGPL-2.1-or-later
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report.h"
#include "safe_file.h"

namespace zebud {

TraceLine &TraceLine::hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, " 0x%x", value);
  text_ += text;
  return *this;
}

TraceLine &TraceLine::dec(long value) {
  return word(std::to_string(value));
}

TraceLine &TraceLine::real(double value) {
  return word(numberText(value));
}

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

TraceLine &TraceLine::word(std::string_view word) {
  text_ += ' ';
  text_ += word;
  return *this;
}

TraceLine &TraceLine::status(int status) {
  return word("=").dec(status);
}

Trace::~Trace() {
  reset();
}

void Trace::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  configured_ = false;
}

void Trace::configure() {
  configured_ = true;
  const char *path = std::getenv("ZEBUD_TRACE");
  if (path == nullptr || *path == '\0') return;
  path_ = path;
  if (fileio::plantedLink(path_)) {
    turnOff(fileio::kPlantedLinkReason);
    return;
  }
  // O_APPEND makes every write(2) land at the end as a whole, so lines of two
  // processes tracing into one file never mix within a line. O_NONBLOCK: a
  // FIFO nobody reads must not hang the program in open().
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    turnOff(errno == ENXIO ? "not a regular file (a FIFO nobody reads)" : std::strerror(errno));
    return;
  }
  // A file, a FIFO someone reads, or a terminal (ZEBUD_TRACE=/dev/stderr).
  struct stat st {};
  if (::fstat(fd_, &st) < 0) {
    turnOff(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    turnOff("not a regular file");
  } else {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
}

void Trace::turnOff(std::string_view why) {
  report("tracing is off: " + path_ + ": " + std::string(why));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Trace::write(std::string_view line) {
  if (!configured_) configure();
  if (fd_ < 0) return;
  std::string text(line);
  text += '\n';
  // One call per line: a line is either in the file whole or not at all, even
  // when the process is killed right after.
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A full disk, or a file-size limit: the trace would be silently incomplete.
  if (n < 0)
    turnOff(std::strerror(errno));
  else if (static_cast<size_t>(n) < text.size())
    turnOff("a line was cut short");
}

}  // namespace zebud
