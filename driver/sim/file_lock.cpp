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
#include "system_error.h"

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

// Whether fd is open on the file that path names now.
bool stillThere(int fd, const std::string &path) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

FileLock::FileLock(const std::string &path, Kind kind, std::chrono::duration<double> limit)
    : path_(path) {
  take(kind, limit, false);
}

FileLock FileLock::onFolder(const std::string &folder, std::chrono::duration<double> limit) {
  FileLock lock(folder);
  lock.take(Kind::exclusive, limit, true);
  return lock;
}

void FileLock::open(bool folder) {
  if (folder) {
    fd_ = fileio::Fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) throw FileError("cannot lock " + path_ + ": " + fileio::systemError());
    return;
  }
  // For reading only: flock needs no more (except over NFS, where an
  // exclusive flock is a write lock), and a reader may have no more. A FIFO
  // or device in the file's place is refused without waiting on it.
  std::string why;
  fd_ = fileio::openRegular(path_, O_RDONLY, why);
  if (!fd_.valid()) throw FileError(why);
}

void FileLock::take(Kind kind, std::chrono::duration<double> limit, bool folder) {
  const int operation = (kind == Kind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  for (open(folder);;) {
    if (::flock(fd_.get(), operation) == 0) {
      if (folder || stillThere(fd_.get(), path_)) return;
      open(folder);  // replaced while we waited: its successor is the file now
      continue;
    }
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
