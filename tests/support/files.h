// SPDX-License-Identifier: GPL-2.0-or-later
// Scratch folders, whole-file reads and writes and a full disk for tests.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the temporary directory (or under parent), removed
// with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::string &parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a folder the current one until the destructor goes back to the
// previous one (programs look for some files in the current folder).
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string &path);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir &) = delete;
  ScopedCurrentDir &operator=(const ScopedCurrentDir &) = delete;

 private:
  std::string previous_;
};

// Makes every write past `bytes` fail with EFBIG (SIGXFSZ ignored meanwhile)
// until the destructor puts the limit and the signal back: a full disk that
// even root cannot write past.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int);
};

// From here on this process, its threads and the children it makes are on
// a machine whose file systems make no unnamed temporary files: open with
// O_TMPFILE fails with EOPNOTSUPP, as it does on NFS or vfat. There is no way
// back, so a test calls it in a child process. False when the kernel refuses
// the filter.
bool withoutUnnamedFiles();

// Replaces the file's contents; throws when it cannot be written.
void writeText(const std::string &path, const std::string &text);
// The file's bytes, or "" when it cannot be read.
std::string readText(const std::string &path);
// The lines of text, without their line ends; a last line without one counts.
std::vector<std::string> linesOf(const std::string &text);

}  // namespace testsupport
