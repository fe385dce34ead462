// SPDX-License-Identifier: GPL-2.0-or-later
// A folder on a disk that fills up after a few KiB, for the tests of what a
// full disk does: a tmpfs of that size mounted in a mount namespace of the
// test process's own (as root, or in a user namespace where the kernel lets
// anyone have one). Where neither is allowed, the process's file size limit
// stands in: a write past it fails with EFBIG instead of ENOSPC.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/files.h"

namespace testsupport {

class SmallDisk {
 public:
  enum class Kind { kTmpfs, kFileSizeLimit };

  // `folder` must exist and be empty; it is mounted over (or just used).
  SmallDisk(const std::string &folder, long bytes) {
    if (mountTmpfs(folder, bytes)) {
      folder_ = folder;
    } else {
      limit_.emplace(static_cast<rlim_t>(bytes));
    }
  }
  ~SmallDisk() {
    if (!limit_) ::umount2(folder_.c_str(), MNT_DETACH);  // the folder can go
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  Kind kind() const { return limit_ ? Kind::kFileSizeLimit : Kind::kTmpfs; }
  const char *name() const { return limit_ ? "file size limit" : "small tmpfs"; }
  int error() const { return limit_ ? EFBIG : ENOSPC; }

 private:
  static bool writeFile(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  static bool mountTmpfs(const std::string &folder, long bytes) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
      // Not root: a user namespace of our own maps us to root in it.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      writeFile("/proc/self/setgroups", "deny");
      if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return false;
      }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
           0;
  }

  std::string folder_;  // the tmpfs mounted
  std::optional<FileSizeLimit> limit_;
};

}  // namespace testsupport
