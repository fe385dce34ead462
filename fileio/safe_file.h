// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening files on a shared machine: links another user planted, FIFOs
// where a file is expected. Each `why` holds systemError()'s text
// (system_error.h) or one of the reasons below.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace fileio {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(-1); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that a failing close (a full disk, NFS) is seen.
  bool close();

 private:
  void reset(int fd);
  int fd_;
};

// The reason given for a FIFO, device or folder where a file should be.
inline constexpr const char *kNotRegularReason = "not a regular file";

// The reason given when plantedLink() refuses a path; linkRefusal() adds
// the link's name, which need not be the path's own (a folder on the way).
inline constexpr const char *kPlantedLinkReason = "not following a symbolic link another user owns";
std::string linkRefusal(const std::string &link);

// True when reaching path would follow a symbolic link, in any of its
// components, that another user may have made to steer our reads and writes:
// - anywhere, a link whose owner is neither the caller (effective user), nor
//   root, nor the owner of what it leads to: a user's link to a file of
//   root's (or of a third user's) is refused, whoever follows it and in
//   whatever folder it sits;
// - in a sticky world-writable folder (/tmp), also a link that belongs
//   neither to the caller nor to the folder's owner, as the kernel's
//   fs.protected_symlinks refuses it, whether that is on or not.
// *link (when given) is set to the refused link's name. A path that does not
// exist (or cannot be looked at) up to some component is judged by the links
// before it: opening it reports the rest. A link that leads nowhere is
// judged by its owner alone: only the caller's and root's are followed.
[[nodiscard]] bool plantedLink(const std::string &path, std::string *link = nullptr);

// Opens path with flags (O_CLOEXEC and O_NOCTTY added) when it is, or with
// O_CREAT becomes, a regular file. Never blocks: a FIFO or a device is
// refused with "not a regular file", a planted link with linkRefusal(),
// anything else with its system error text in why.
[[nodiscard]] Fd openRegular(const std::string &path, int flags, std::string &why,
                             mode_t mode = 0666);

// Opens a file, FIFO or device the user named, for reading (O_RDONLY) or
// writing (O_WRONLY), as a blocking stream (O_CLOEXEC and O_NOCTTY added).
// A FIFO waits for the program at its other end: to be opened by a reader,
// or to write something (or close) when it is read. When that has not
// happened within `quiet`, waiting() is called once, so that the wait is
// said, and the open then waits on. An invalid Fd with errno on failure
// (EACCES for a link plantedLink() refuses).
[[nodiscard]] Fd openStream(const std::string &path, int flags, std::chrono::milliseconds quiet,
                            const std::function<void()> &waiting);

// Writes every byte, going on after short writes; false with errno set.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

}  // namespace fileio
