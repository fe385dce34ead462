// SPDX-License-Identifier: LGPL-2.1-or-later
// The lock that programs sharing one boards file take around each read and
// each save of it, with a bounded, announced wait.
#pragma once

#include <chrono>
#include <string>

#include "safe_file.h"
#include "sim/json_read.h"

namespace zebud::sim {

// The lock was still taken by another program when the limit ran out.
struct LockTimeout : FileError {
  using FileError::FileError;
};

// A flock on "<data file>.lock", a file of its own beside the data file: the
// data file is replaced by rename, so a lock on its inode would guard a file
// that is no longer the one on disk, and a second writer would lock the new
// one. Readers take it shared, so that no reader sees a save written in place
// half done; a save takes it exclusive. A lock held by a stopped or forgotten
// process is waited for in short non-blocking tries, said once after a
// second, and given up after `limit` (LockTimeout); with a limit of 0 it is
// tried once. Released when the object goes.
class FileLock {
 public:
  enum class Kind { shared, exclusive };

  // Throws FileError when the lock file cannot be had, LockTimeout at the limit.
  FileLock(const std::string &dataPath, Kind kind, std::chrono::duration<double> limit);

  // A shared lock; none when the lock file is missing and cannot be made (a
  // folder the reader may not write, a read-only file system): no program has
  // saved there yet, and one that may write the folder replaces the file by
  // rename unless it has other hard links. Throws as the constructor does.
  static FileLock forReading(const std::string &dataPath, std::chrono::duration<double> limit);

 private:
  FileLock() = default;
  void take(Kind kind, std::chrono::duration<double> limit);

  std::string path_;
  fileio::Fd fd_;  // closing it releases the lock
};

}  // namespace zebud::sim
