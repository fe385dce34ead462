// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "report.h"
#include "settings.h"

namespace zebud::sim {
namespace {

// When a wait is said, and how often the lock is tried meanwhile.
constexpr auto kLockQuietWait = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// ", held by process N" for the process /proc/locks names as holding a lock
// on the file open as fd; "" when it does not tell.
std::string lockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) return "";
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, kind, access, pid, where;
    fields >> number >> type;
    if (type == "->") continue;  // a process waiting for the lock, not its holder
    fields >> kind >> access >> pid >> where;
    if (where == file) return ", held by process " + pid;
  }
  return "";
}

// The lock file is never reached through a link, and a FIFO or device in its
// place is refused without waiting on it. An invalid Fd, with why set, when
// it is missing and cannot be made; throws FileError on other faults.
fileio::Fd openLockFile(const std::string &path, std::string &why) {
  fileio::Fd fd = fileio::openRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, why);
  if (fd.valid() || (errno != EACCES && errno != EROFS)) {
    if (!fd.valid()) throw FileError("cannot create " + path + ": " + why);
    return fd;
  }
  // Another user made the lock file: flock needs no write access to it. When
  // there is none, the folder refused its creation: that is the reason to give.
  const std::string firstWhy = why;
  fd = fileio::openRegular(path, O_RDONLY | O_NOFOLLOW, why);
  if (fd.valid()) return fd;
  if (errno != ENOENT) throw FileError("cannot create " + path + ": " + why);
  why = firstWhy;
  return fd;
}

}  // namespace

FileLock::FileLock(const std::string &dataPath, Kind kind, std::chrono::duration<double> limit)
    : path_(dataPath + ".lock") {
  std::string why;
  fd_ = openLockFile(path_, why);
  if (!fd_.valid()) throw FileError("cannot create " + path_ + ": " + why);
  take(kind, limit);
}

FileLock FileLock::forReading(const std::string &dataPath, std::chrono::duration<double> limit) {
  FileLock lock;
  lock.path_ = dataPath + ".lock";
  std::string why;
  lock.fd_ = openLockFile(lock.path_, why);
  if (lock.fd_.valid()) lock.take(Kind::shared, limit);
  return lock;
}

void FileLock::take(Kind kind, std::chrono::duration<double> limit) {
  const int operation = (kind == Kind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  while (::flock(fd_.get(), operation) < 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      throw FileError("cannot lock " + path_ + ": " + fileio::systemError());
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit) {
      throw LockTimeout("the lock on " + path_ + " is still taken" + lockHolder(fd_.get()) +
                        " after " + secondsText(limit));
    }
    if (!said && waited >= kLockQuietWait) {
      said = true;
      report("waiting for the lock on " + path_ + lockHolder(fd_.get()) + " (giving up after " +
             secondsText(limit) + ")");
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace zebud::sim
