// SPDX-License-Identifier: LGPL-2.1-or-later
// Replacing a file whole: by rename from a file of its own in the same
// folder, or, where a rename cannot keep what the file is, in place with the
// room reserved before the first byte changes.
#include "replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "held_signals.h"
#include "safe_file.h"
#include "system_error.h"

namespace fileio {
namespace {

constexpr int kNameAttempts = 100;
constexpr size_t kRandomLetters = 6;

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

// "<folder>/<name>.", the name cut so that six more letters fit NAME_MAX.
std::string stemOf(const std::string &target) {
  return folderOf(target) + "/" + nameOf(target).substr(0, NAME_MAX - 1 - kRandomLetters) + ".";
}

constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The nanoseconds of a new file's modification time, set once it is
// written: a function of its inode and of the six letters of the name it is
// given beside the target, so that a copy a killed save left is known as one
// (removeLeftCopies) while a file the user named like it, copied from one,
// or the file itself renamed so ("boards.json.backup") is not. File systems
// that keep whole seconds drop the mark: their copies are then left alone,
// never a user's file removed.
long copyMark(const struct stat &st, std::string_view letters) {
  uint64_t key = (static_cast<uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15u) ^
                 (static_cast<uint64_t>(st.st_dev) * 0xC2B2AE3D27D4EB4Fu);
  for (const char letter : letters)
    key = (key ^ static_cast<unsigned char>(letter)) * 0x100000001B3u;
  return static_cast<long>((key >> 17) % 1'000'000'000u);
}

// The last six letters of a copy's name.
std::string_view lettersOf(std::string_view name) {
  return name.substr(name.size() < kRandomLetters ? 0 : name.size() - kRandomLetters);
}

// Marks the written file open as fd for the name it gets; a file left
// unmarked only stays.
void markCopy(int fd, std::string_view name) {
  struct stat st {};
  timespec now{};
  if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec, copyMark(st, lettersOf(name))}};
  ::futimens(fd, times);
}

// stem with six random letters; false with errno when no randomness is had.
bool randomName(const std::string &stem, std::string &name) {
  std::array<unsigned char, kRandomLetters> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return false;
  }
  name = stem;
  for (unsigned char byte : random) name += kLetters[byte % kLetters.size()];
  return true;
}

// A named temporary file beside the target, made with O_EXCL (so never
// through a link); name holds its name while it exists.
Fd createNamed(const std::string &stem, mode_t mode, std::string &name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!randomName(stem, name)) break;
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid() || errno != EEXIST) {
      if (!fd.valid()) name.clear();
      return fd;
    }
  }
  name.clear();
  return Fd();
}

// The file system (or the kernel) makes no unnamed files: a named one instead.
bool noUnnamedFiles(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Gives the unnamed file open as fd a random name beside the target: the
// name exists only from here to the rename. False with errno; ENOENT when
// there is no /proc to reach the file through.
bool linkIn(const Fd &fd, const std::string &stem, std::string &name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!randomName(stem, name)) break;
    markCopy(fd.get(), name);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) break;
  }
  name.clear();
  return false;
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

bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Makes room for text in the file open as fd, which holds `size` bytes,
// without changing one of them: the file-size limit is checked (a reserve
// beyond the end does not meet it), then the blocks are reserved beyond the
// end (FALLOC_FL_KEEP_SIZE: the file still reads as before). Where the file
// system reserves nothing, the file grows by the new text's tail, and is cut
// back should that fail. False with errno; the file then holds its bytes.
bool reserve(int fd, off_t size, std::string_view text) {
  const auto length = static_cast<off_t>(text.size());
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      text.size() > limit.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  auto cutBack = [fd, size] {
    const int err = errno;
    ::ftruncate(fd, size);  // what was reserved or grown before it failed
    errno = err;
    return false;
  };
  if (length == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return cutBack();
  if (length <= size || writeAllAt(fd, text.substr(static_cast<size_t>(size)), size)) return true;
  return cutBack();
}

// Every byte of text, from the file's offset; with halfWritten, in two
// halves with it called between.
bool writeHalves(int fd, std::string_view text, const HalfWritten &halfWritten) {
  if (!halfWritten) return writeAll(fd, text);
  const size_t half = text.size() / 2;
  if (!writeAll(fd, text.substr(0, half))) return false;
  halfWritten();
  return writeAll(fd, text.substr(half));
}

// Writes text over the file from its start and cuts it to the new length
// last, once the room for it is reserved.
bool writeInPlace(const std::string &path, std::string_view text, Sync sync, int extraFlags,
                  std::string &why, const HalfWritten &halfWritten) {
  Fd fd = openRegular(path, O_WRONLY | extraFlags, why);
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && reserve(fd.get(), st.st_size, text) &&
      writeHalves(fd.get(), text, halfWritten) &&
      ::ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0 && finish(fd, sync)) {
    return true;
  }
  why = systemError();
  return false;
}

enum class Outcome { replaced, failed, inPlace };

// Replaces target (old: what it is, nullptr when there is none yet) by a new
// file holding text, renamed over it. Sets reason when it must be written in
// place instead.
Outcome replaceByRename(const std::string &target, const struct stat *old, std::string_view text,
                        Sync sync, InPlace &reason) {
  const std::string stem = stemOf(target);
  // A new file gets what the umask allows; a replacement is private until it
  // carries the old file's owner and mode.
  const mode_t mode = old != nullptr ? 0600 : 0666;
  for (const bool unnamed : {true, false}) {
    std::string name;
    Fd fd = unnamed ? Fd(::open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode))
                    : createNamed(stem, mode, name);
    if (!fd.valid()) {
      if (unnamed && noUnnamedFiles(errno)) continue;
      const bool folderShut = old != nullptr && (errno == EACCES || errno == EPERM);
      if (folderShut) reason = InPlace::folderShut;
      return folderShut ? Outcome::inPlace : Outcome::failed;
    }
    auto giveUp = [&](Outcome outcome) {
      const int err = errno;
      fd.close();
      if (!name.empty()) ::unlink(name.c_str());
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
        if (errno == EPERM) reason = InPlace::ownerNotKept;
        return giveUp(errno == EPERM ? Outcome::inPlace : Outcome::failed);
      }
      if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return giveUp(Outcome::failed);
    }
    if (!writeAll(fd.get(), text)) return giveUp(Outcome::failed);
    if (!unnamed) markCopy(fd.get(), name);  // an unnamed one when it is linked in
    if (sync == Sync::toDisk && ::fsync(fd.get()) != 0) return giveUp(Outcome::failed);
    if (unnamed && !linkIn(fd, stem, name)) {
      if (errno != ENOENT) return giveUp(Outcome::failed);
      fd.close();
      continue;  // no /proc here: the text goes to a named file instead
    }
    if (!fd.close()) return giveUp(Outcome::failed);
    if (::rename(name.c_str(), target.c_str()) != 0) {
      // A file bind-mounted over, or one in a sticky folder we may write but not replace.
      const bool inPlace = old != nullptr && (errno == EBUSY || errno == EPERM || errno == EACCES);
      if (inPlace) reason = InPlace::notReplaceable;
      return giveUp(inPlace ? Outcome::inPlace : Outcome::failed);
    }
    return Outcome::replaced;
  }
  return Outcome::failed;
}

// Whether name is stem's name with six letters of randomName() after it.
bool copyName(std::string_view name, std::string_view stemName) {
  if (name.size() != stemName.size() + kRandomLetters || !name.starts_with(stemName)) return false;
  name.remove_prefix(stemName.size());
  return name.find_first_not_of(kLetters) == std::string_view::npos;
}

}  // namespace

int removeLeftCopies(const std::string &path) {
  std::string target = path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) target = real.get();
  struct stat file {};
  if (::stat(target.c_str(), &file) != 0) return 0;
  struct CloseDir {
    void operator()(DIR *dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> folder(::opendir(folderOf(target).c_str()));
  if (!folder) return 0;
  const std::string stem = stemOf(target);
  const std::string stemName = stem.substr(stem.rfind('/') + 1);
  const int at = ::dirfd(folder.get());
  int removed = 0;
  while (const dirent *entry = ::readdir(folder.get())) {
    struct stat st {};
    if (!copyName(entry->d_name, stemName) ||
        ::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || (st.st_uid != file.st_uid && st.st_uid != ::geteuid()) ||
        st.st_mtim.tv_nsec != copyMark(st, lettersOf(entry->d_name))) {
      continue;
    }
    if (::unlinkat(at, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

const char *inPlaceReason(InPlace why) {
  switch (why) {
    case InPlace::hardLinks:
      return "it has other hard links";
    case InPlace::ownerNotKept:
      return "its owner could not be kept";
    case InPlace::folderShut:
      return "its folder is not writable";
    case InPlace::notReplaceable:
      return "it cannot be replaced by rename";
    case InPlace::throughLink:
      return "a link points to where it is made";
    case InPlace::no:
      break;
  }
  return "it was replaced";
}

bool replaceFile(const std::string &path, std::string_view text, Sync sync, std::string &why,
                 InPlace *inPlace, const HalfWritten &halfWritten) {
  auto fail = [&why](const std::string &reason) {
    why = reason;
    return false;
  };
  InPlace reason = InPlace::no;
  if (inPlace != nullptr) *inPlace = InPlace::no;
  if (std::string link; plantedLink(path, &link)) return fail(linkRefusal(link));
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
      if (!writeInPlace(path, text, sync, O_CREAT | O_TRUNC, why, halfWritten)) return false;
      if (inPlace != nullptr) *inPlace = InPlace::throughLink;
      return true;
    }
    if (replaceByRename(path, nullptr, text, sync, reason) != Outcome::replaced) {
      return fail(systemError());
    }
    return true;
  }
  if (!S_ISREG(old.st_mode)) return fail(kNotRegularReason);
  Outcome outcome = Outcome::inPlace;
  if (old.st_nlink > 1) {
    reason = InPlace::hardLinks;
  } else {
    outcome = replaceByRename(target, &old, text, sync, reason);
  }
  if (outcome == Outcome::inPlace) {
    if (!writeInPlace(target, text, sync, O_NOFOLLOW, why, halfWritten)) return false;
    if (inPlace != nullptr) *inPlace = reason;
    return true;
  }
  if (outcome != Outcome::replaced) return fail(systemError());
  return true;
}

}  // namespace fileio
