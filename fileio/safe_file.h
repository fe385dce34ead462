// SPDX-License-Identifier: LGPL-2.1-or-later
// Files on a shared machine: links another user planted, FIFOs where a file
// is expected, and replacing a file without losing it or what it is.
#pragma once

#include <sys/types.h>

#include <cerrno>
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

// The system's reason for a failed call, from errno (or err): the text every
// `why` below and the programs' messages give, e.g. "Permission denied".
std::string systemError(int err = errno);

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

// Whether a replaced file must reach the disk before the call returns.
// Documents a user keeps are synced; a file rewritten on every small change,
// whose loss in a power cut only loses that change, need not be.
enum class Sync { toDisk, none };

// Why replaceFile() wrote a file in place instead of replacing it by rename.
enum class InPlace {
  no,              // replaced by rename (or the save failed)
  hardLinks,       // the file has other hard links, which must see the new text too
  ownerNotKept,    // a new file could not be given the old one's owner (not root)
  folderShut,      // the file may be written, its folder not
  notReplaceable,  // a mount point, or a sticky folder's file that is not ours to rename over
  throughLink,     // a new file made where a link points
};

// "it has other hard links", ...: the reason, to follow "written in place as".
const char *inPlaceReason(InPlace why);

// Replaces the regular file at path with text; creates it when missing.
// - A symbolic link is kept: the file it points to is replaced (a link that
//   plantedLink() refuses is not followed, nothing is written).
// - The new text goes to a file of its own in the file's folder and takes the
//   file's place by rename only when every byte is written: a reader, or a
//   process killed half way, sees the old file or the new one, whole. Where
//   the file system allows, that file has no name (O_TMPFILE) until it is
//   linked in just before the rename; elsewhere it is "<name>.XXXXXX" with
//   six random letters, made with O_EXCL (so never through a link). Once
//   written it carries a mark that removeLeftCopies() knows it by: a SIGKILL
//   between the link and the rename still leaves it named.
// - The file keeps its mode, owner and group. Where the owner cannot be kept
//   (not root), the file has more than one hard link, the folder is not
//   writable but the file is, or the file cannot be renamed over (a mount
//   point), it is written in place instead, and *inPlace says why. The room
//   for the new text is reserved first, so that a file-size limit or a full
//   disk fails the save before a byte of the file changes; only a kill that
//   cannot be held back (SIGKILL), a power cut or a failing disk can then
//   leave it cut short.
// - SIGINT, SIGTERM and SIGHUP, in whichever thread, wait until the file is
//   whole and no temporary file is left (held_signals.h); a file-size limit
//   gives "File too large" instead of killing the process with SIGXFSZ.
// A new file gets mode 0666 less the umask. On failure why holds the reason,
// the old file is as it was and no temporary file is left.
[[nodiscard]] bool replaceFile(const std::string &path, std::string_view text, Sync sync,
                               std::string &why, InPlace *inPlace = nullptr);

// Removes what a save of the file at path that was killed (SIGKILL, a power
// cut) between naming its new file and renaming it over the file left
// beside it: "<name>.XXXXXX" files that carry replaceFile()'s mark (a file
// the user named so, or copied, carries it by a one in a billion chance) and
// belong to the file's owner or the caller. Only for a caller that knows no
// other save of that file is under way (the boards file's lock): it would
// take such a save's new file from under it. Returns how many it removed.
int removeLeftCopies(const std::string &path);

}  // namespace fileio
