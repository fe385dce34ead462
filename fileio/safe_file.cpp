// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening files and streams on a shared machine.
#include "safe_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>

#include "system_error.h"

namespace fileio {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel, before it gives ELOOP

// Splits a path into its names; empty names and "." are left out.
std::deque<std::string> namesOf(std::string_view path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// Whether the link (link) in folder, leading to target (nullptr: to
// nothing, or to what cannot be looked at), may be followed.
bool mayFollow(const struct stat &link, const struct stat &folder, const struct stat *target) {
  if (link.st_uid == ::geteuid()) return true;
  // The kernel's fs.protected_symlinks rule, for sticky world-writable folders.
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
      link.st_uid != folder.st_uid) {
    return false;
  }
  // Root could write the file itself; the owner of the target, likewise.
  // Anyone else's link would lead us where they may not go themselves.
  return link.st_uid == 0 || (target != nullptr && target->st_uid == link.st_uid);
}

}  // namespace

bool Fd::close() {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string linkRefusal(const std::string &link) {
  return std::string(kPlantedLinkReason) + ": " + link;
}

bool plantedLink(const std::string &path, std::string *link) {
  // Walks the path as the kernel does. `folder` never holds a link, so what
  // the kernel makes of it (also of "..") is what was checked on the way.
  std::string folder = path.starts_with('/') ? "" : ".";
  std::deque<std::string> names = namesOf(path);
  int links = 0;
  while (!names.empty()) {
    const std::string here = folder + "/" + names.front();
    names.pop_front();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      folder = here;
      continue;
    }
    struct stat holder {};
    if (::stat(folder.empty() ? "/" : folder.c_str(), &holder) != 0) return false;
    struct stat target {};
    const bool leads = ::stat(here.c_str(), &target) == 0;
    if (!mayFollow(st, holder, leads ? &target : nullptr)) {
      if (link != nullptr) *link = here.starts_with("./") ? here.substr(2) : here;
      return true;
    }
    if (++links > kMaxLinks) return false;
    std::string to(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(here.c_str(), to.data(), to.size());
    if (n < 0 || static_cast<size_t>(n) >= to.size()) return false;
    to.resize(static_cast<size_t>(n));
    if (to.starts_with('/')) folder.clear();
    std::deque<std::string> inner = namesOf(to);
    names.insert(names.begin(), inner.begin(), inner.end());
  }
  return false;
}

Fd openRegular(const std::string &path, int flags, std::string &why, mode_t mode) {
  if (std::string link; plantedLink(path, &link)) {
    why = linkRefusal(link);
    errno = EACCES;
    return Fd();
  }
  // Devices are not even opened: opening one can block, or act (a tape rewinds).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = kNotRegularReason;
    errno = EINVAL;
    return Fd();
  }
  // O_NONBLOCK: a FIFO put in place since the look above does not hang the open.
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid() && errno == ENXIO) {
    why = kNotRegularReason;  // a FIFO with no reader
    return fd;
  }
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    why = systemError();
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    why = kNotRegularReason;
    errno = EINVAL;
    return Fd();
  }
  if ((flags & O_NONBLOCK) == 0)
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Fd openStream(const std::string &path, int flags, std::chrono::milliseconds quiet,
              const std::function<void()> &waiting) {
  if (plantedLink(path)) {
    errno = EACCES;
    return Fd();
  }
  const int blocking = flags | O_CLOEXEC | O_NOCTTY;
  const auto until = std::chrono::steady_clock::now() + quiet;
  Fd fd(::open(path.c_str(), blocking | O_NONBLOCK));
  const auto readerlessFifo = [&path, &fd] {
    struct stat st {};
    return !fd.valid() && errno == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  if ((flags & O_ACCMODE) == O_WRONLY) {
    // A FIFO without a reader refuses a non-blocking open (ENXIO) instead of
    // waiting for one: tried again until `quiet` is over.
    while (readerlessFifo() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fd = Fd(::open(path.c_str(), blocking | O_NONBLOCK));
    }
    if (readerlessFifo()) {
      waiting();
      return Fd(::open(path.c_str(), blocking));
    }
  } else if (struct stat st{}; fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Opened for reading without waiting for a writer. Data, or a writer
    // that came and went (end of file), makes it readable.
    pollfd ready{fd.get(), POLLIN, 0};
    const auto pollUntil = [&ready](int milliseconds) {
      int n = 0;
      do {
        n = ::poll(&ready, 1, milliseconds);
      } while (n < 0 && errno == EINTR);
      return n;
    };
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (pollUntil(static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0) {
      waiting();
      if (pollUntil(-1) < 0) return Fd();
    }
  }
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace fileio
