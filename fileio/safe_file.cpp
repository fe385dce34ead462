// SPDX-License-Identifier: LGPL-2.1-or-later
#include "safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

namespace fileio {

std::string systemError(int err) {
  return std::strerror(err);
}

namespace {

constexpr const char *kNotRegular = "not a regular file";
constexpr int kMaxLinks = 40;  // as the kernel, before it gives ELOOP
constexpr int kNameAttempts = 100;
constexpr size_t kRandomLetters = 6;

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

std::string folderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rule of the kernel's fs.protected_symlinks.
bool mayFollow(const struct stat &link, const struct stat &folder) {
  if (link.st_uid == ::geteuid()) return true;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == folder.st_uid;
}

// Blocks the signals that end a program for as long as a file is being
// replaced: a Ctrl-C then ends it after the rename, not between the
// temporary file's creation and its removal. A write beyond the file-size
// limit raises SIGXFSZ, which would kill the process; held back here, the
// write fails with EFBIG instead, and the signal is taken off again.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    ::sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    ::sigpending(&pendingBefore_);
  }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;
  ~HeldSignals() {
    const int err = errno;
    sigset_t pending;
    ::sigpending(&pending);
    if (::sigismember(&pending, SIGXFSZ) == 1 && ::sigismember(&pendingBefore_, SIGXFSZ) == 0) {
      sigset_t fileSize;
      ::sigemptyset(&fileSize);
      ::sigaddset(&fileSize, SIGXFSZ);
      const struct timespec now {};
      ::sigtimedwait(&fileSize, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = err;
  }

 private:
  sigset_t previous_{};
  sigset_t pendingBefore_{};
};

// "<folder>/<name>.XXXXXX" with six random letters, created with O_EXCL (so
// never through a link). The name is cut so that the whole fits NAME_MAX.
Fd createTemporary(const std::string &target, mode_t mode, std::string &temporary) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string stem =
      folderOf(target) + "/" + nameOf(target).substr(0, NAME_MAX - 1 - kRandomLetters) + ".";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::array<unsigned char, kRandomLetters> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return Fd();
    }
    temporary = stem;
    for (unsigned char byte : random) temporary += kLetters[byte % kLetters.size()];
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid() || errno != EEXIST) return fd;
  }
  return Fd();
}

bool finish(Fd &fd, Sync sync) {
  if (sync == Sync::toDisk && ::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.close();
    errno = err;
    return false;
  }
  return fd.close();
}

// Overwrites the file from its start, then cuts it to the new length: a file
// that does not grow needs no new disk space, so a full disk cannot stop it.
bool writeInPlace(const std::string &path, std::string_view text, Sync sync, int extraFlags,
                  std::string &why) {
  Fd fd = openRegular(path, O_WRONLY | extraFlags, why);
  if (!fd.valid()) return false;
  if (writeAll(fd.get(), text) && ::ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0 &&
      finish(fd, sync)) {
    return true;
  }
  why = systemError();
  return false;
}

enum class Outcome { replaced, failed, inPlace };

Outcome replaceByRename(const std::string &target, const struct stat *old, std::string_view text,
                        Sync sync) {
  std::string temporary;
  // A new file gets what the umask allows; a replacement is private until it
  // carries the old file's owner and mode.
  Fd fd = createTemporary(target, old != nullptr ? 0600 : 0666, temporary);
  if (!fd.valid()) {
    const bool folderShut = errno == EACCES || errno == EPERM;
    return old != nullptr && folderShut ? Outcome::inPlace : Outcome::failed;
  }
  auto giveUp = [&](Outcome outcome) {
    const int err = errno;
    fd.close();
    ::unlink(temporary.c_str());
    errno = err;
    return outcome;
  };
  if (old != nullptr) {
    // Owner first: a change of owner clears the set-user-ID and set-group-ID
    // bits. The new file's group is not always ours: a set-group-ID folder
    // gives its own.
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return giveUp(Outcome::failed);
    if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
      return giveUp(errno == EPERM ? Outcome::inPlace : Outcome::failed);
    }
    if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return giveUp(Outcome::failed);
  }
  if (!writeAll(fd.get(), text) || !finish(fd, sync)) return giveUp(Outcome::failed);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // A file bind-mounted over, or one in a sticky folder we may write but not replace.
    const bool inPlace = old != nullptr && (errno == EBUSY || errno == EPERM || errno == EACCES);
    return giveUp(inPlace ? Outcome::inPlace : Outcome::failed);
  }
  return Outcome::replaced;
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

bool plantedLink(const std::string &path) {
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
    if (!mayFollow(st, holder)) return true;
    if (++links > kMaxLinks) return false;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) folder.clear();
    std::deque<std::string> inner = namesOf(target);
    names.insert(names.begin(), inner.begin(), inner.end());
  }
  return false;
}

Fd openRegular(const std::string &path, int flags, std::string &why, mode_t mode) {
  if (plantedLink(path)) {
    why = kPlantedLinkReason;
    errno = EACCES;
    return Fd();
  }
  // Devices are not even opened: opening one can block, or act (a tape rewinds).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = kNotRegular;
    errno = EINVAL;
    return Fd();
  }
  // O_NONBLOCK: a FIFO put in place since the look above does not hang the open.
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid() && errno == ENXIO) {
    why = kNotRegular;  // a FIFO with no reader
    return fd;
  }
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    why = systemError();
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    why = kNotRegular;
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

bool replaceFile(const std::string &path, std::string_view text, Sync sync, std::string &why) {
  auto fail = [&why](const std::string &reason) {
    why = reason;
    return false;
  };
  if (plantedLink(path)) return fail(kPlantedLinkReason);
  HeldSignals held;
  // A symbolic link stays: the file it points to is the one replaced.
  std::string target = path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) {
    target = real.get();
  } else if (errno != ENOENT) {
    return fail(systemError());
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return fail(systemError());
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
      // A dangling link: the file is created where it points.
      return writeInPlace(path, text, sync, O_CREAT | O_TRUNC, why);
    }
    if (replaceByRename(path, nullptr, text, sync) != Outcome::replaced) {
      return fail(systemError());
    }
    return true;
  }
  if (!S_ISREG(old.st_mode)) return fail(kNotRegular);
  Outcome outcome = old.st_nlink > 1 ? Outcome::inPlace : replaceByRename(target, &old, text, sync);
  if (outcome == Outcome::inPlace) return writeInPlace(target, text, sync, O_NOFOLLOW, why);
  if (outcome != Outcome::replaced) return fail(systemError());
  return true;
}

}  // namespace fileio
