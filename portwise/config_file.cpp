// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <string_view>

#include "input.h"
#include "messages.h"
#include "replace_file.h"
#include "safe_file.h"

namespace portwise {

namespace {

using fileio::Fd;

[[gnu::format(printf, 2, 3)]] void appendf(std::string &text, const char *format, ...) {
  char line[96];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text.append(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// A FIFO waits for the program at its other end; after a second the user
// hears whom the command waits for.
constexpr std::chrono::seconds kQuietWait{1};

Fd openStream(const std::string &name, int flags) {
  return fileio::openStream(name, flags, kQuietWait, [&name, flags] {
    cli::say("portwise", std::string("waiting for a program to ") +
                             ((flags & O_ACCMODE) == O_WRONLY ? "read " : "write to ") + name +
                             " (a FIFO); Ctrl+C gives up");
  });
}

// Terminals, pipes and devices (/dev/stdout, /dev/full) cannot be replaced:
// they are written where they are.
bool writeDevice(const std::string &name, std::string_view text) {
  Fd fd = openStream(name, O_WRONLY);
  if (!fd.valid()) return false;
  const bool written = fileio::writeAll(fd.get(), text);
  return fd.close() && written;
}

bool sameFile(const struct stat &file, std::FILE *stream) {
  const int fd = ::fileno(stream);
  struct stat open;
  return fd >= 0 && ::fstat(fd, &open) == 0 && open.st_dev == file.st_dev &&
         open.st_ino == file.st_ino;
}

bool saveText(State &state, const std::string &name, std::string_view text) {
  // Whatever the program printed so far comes first if the file turns out
  // to be our own output.
  if (std::fflush(state.out) != 0) return false;
  if (fileio::plantedLink(name)) return false;
  struct stat file;
  if (::stat(name.c_str(), &file) == 0) {
    // Our own standard output, even when redirected to a regular file: write
    // through the stream, at its position, after what it already holds.
    if (sameFile(file, state.out)) {
      return std::fwrite(text.data(), 1, text.size(), state.out) == text.size() &&
             std::fflush(state.out) == 0;
    }
    if (!S_ISREG(file.st_mode)) return writeDevice(name, text);
  } else if (errno != ENOENT) {
    return false;
  }
  std::string why;
  return fileio::replaceFile(name, text, fileio::Sync::toDisk, why);
}

struct Warning {
  const char *what;
  std::int32_t low;
  std::int32_t high;
};

// Values the board cannot hold are loaded as they stand, but the user hears
// of them: packing would spill them into other ports' bits.
void warnIfOutside(State &state, int port, const Warning &warning, std::int32_t value) {
  if (value >= warning.low && value <= warning.high) return;
  std::fprintf(state.out, "Warning: port %d ([PORT %d]): %s %d is outside %d to %d\n", port,
               port + 1, warning.what, value, warning.low, warning.high);
}

}  // namespace

std::string formatConfigFile(const BoardImage &image) {
  std::string text;
  appendf(text, "BASEADDRESS=%x\r\n", image.base);
  for (int n = 0; n < kPortCount; ++n) {
    const PortConfig &p = image.ports[n];
    appendf(text, "[PORT %d]\r\n", n + 1);
    appendf(text, "ADDRESS=%x\r\n", static_cast<unsigned>(p.address));
    appendf(text, "INTERRUPT=%d\r\n", p.interrupt);
    appendf(text, "SERIALPROTOCOL=%d %s\r\n", p.protocol, protocolName(p.protocol));
  }
  return text;
}

bool writeConfigFile(State &state, const std::string &name) {
  if (!saveText(state, name, formatConfigFile(state.image))) {
    std::fputs("Could not save file\n", state.out);
    return false;
  }
  std::fputs("Configuration Saved\n\n", state.out);
  return true;
}

bool readConfigFile(State &state, const std::string &name) {
  Fd fd = openStream(name, O_RDONLY);
  struct stat file;
  if (!fd.valid() || ::fstat(fd.get(), &file) != 0 || S_ISDIR(file.st_mode)) {
    std::fputs("Could not open file\n", state.out);
    return false;
  }
  console::Input in(fd.get());
  BoardImage &image = state.image;
  // Each line is matched on its own: a line that does not match leaves its
  // fields as they were, and the next pattern goes on from where it stopped.
  console::scan(in, "BASEADDRESS=%x\r\n", {&image.base});
  for (int n = 0; n < kPortCount; ++n) {
    PortConfig &p = image.ports[n];
    std::int32_t header = 0;
    console::scan(in, "[PORT %d]\r\n", {&header});  // ports go in file order
    auto address = static_cast<std::uint32_t>(p.address);
    if (console::scan(in, "ADDRESS=%x\r\n", {&address}) == 1) {
      p.address = static_cast<std::int32_t>(address);
    }
    if (console::scan(in, "INTERRUPT=%d\r\n", {&p.interrupt}) == 1) {
      warnIfOutside(state, n, {"interrupt", 0, 255}, p.interrupt);
    }
    std::string protocolWord;  // the name is for people; the code counts
    if (console::scan(in, "SERIALPROTOCOL=%d %s\r\n",
                      {&p.protocol, console::Word{&protocolWord}}) >= 1) {
      warnIfOutside(state, n, {"protocol", 0, 3}, p.protocol);
    }
  }
  std::fputs("Configuration loaded to memory\n\n", state.out);
  image.loaded = true;
  return true;
}

}  // namespace portwise
