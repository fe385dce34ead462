// SPDX-License-Identifier: LGPL-2.1-or-later
// The lock that programs sharing one boards file take around each read and
// each save of it, with a bounded, announced wait.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "safe_file.h"
#include "sim/json_read.h"

namespace zebud::sim {

// The lock was still taken by another program when the limit ran out.
struct LockTimeout : FileError {
  using FileError::FileError;
};

// A flock on the boards file itself, so that whatever name a program reaches
// it by (a second hard link, a symbolic link, a path through "..") it meets
// the one lock the others take, and no lock file is needed beside it: none
// that a umask makes private, that another user owns, or that a link leads to
// be created beside someone else's file. A save replaces the file by rename,
// so a lock on the file's inode would guard a file that is no longer the one
// on disk: once the lock is had, the name is looked at again, and when it
// leads to another file by then (a save renamed its new file there while we
// waited) that one is locked instead. A file written in place keeps its
// inode, and so its lock. Readers take it shared, so that no reader sees a
// save written in place half done; a save takes it exclusive. A lock held by
// a stopped or forgotten process is waited for in short non-blocking tries,
// said once after a second, and given up after `limit` (LockTimeout); with a
// limit of 0 it is tried once. Released when the object goes.
class FileLock {
 public:
  enum class Kind { shared, exclusive };

  // Opens the regular file at path for reading and locks it; throws
  // FileError with the reason it cannot be opened (as opening it to read
  // would give it), LockTimeout at the limit.
  FileLock(const std::string &path, Kind kind, std::chrono::duration<double> limit);

  // An exclusive lock on a folder, for making a file in it that is not there
  // yet. Throws as the constructor does.
  static FileLock onFolder(const std::string &folder, std::chrono::duration<double> limit);

  // The locked file, open for reading: what the lock guards, whatever
  // its name leads to by now.
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  // Opens path_ into fd_; throws FileError.
  void open(bool folder);
  void take(Kind kind, std::chrono::duration<double> limit, bool folder);

  std::string path_;
  fileio::Fd fd_;  // closing it releases the lock
};

}  // namespace zebud::sim
