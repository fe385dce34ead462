// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "replace_file.h"
#include "report.h"
#include "safe_file.h"
#include "settings.h"
#include "sim/file_lock.h"
#include "sim/json_print.h"
#include "system_error.h"
#include "zebud.h"

namespace zebud::sim {
namespace {

constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxDepth = 64;

using fileio::systemError;

// How long a read or a save waits for another program's lock on the boards
// file before it gives up.
std::chrono::duration<double> lockTimeout() {
  return settings().lockTimeout;
}

// The file open as fd, read from its start.
std::string readWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw FileError(systemError());
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) throw FileError("file too large");
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(systemError());
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
    if (text.size() > kMaxFileSize) throw FileError("file too large");
  }
  return text;
}

// Bracket depth outside strings, checked before parsing so that the
// recursive walks over the document (checks, formatting) stay shallow.
bool nestsTooDeeply(const std::string &text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Replaced whole (never half written, mode and owner kept), without fsync:
// this is a simulation, and the replacement already keeps the file whole
// against a killed process; only a power cut could lose the last change.
fileio::InPlace replaceFile(const std::string &path, const std::string &text,
                            const fileio::HalfWritten &halfWritten = {}) {
  std::string why;
  fileio::InPlace inPlace = fileio::InPlace::no;
  if (!fileio::replaceFile(path, text, fileio::Sync::none, why, &inPlace, halfWritten)) {
    throw FileError(why);
  }
  return inPlace;
}

bool matches(const Json &board, const BoardRef &ref) {
  if (!board.is_object()) return false;
  const Json *kind = member(board, "kind");
  const Json *base = member(board, "base");
  if (kind == nullptr || !kind->is_string() || *kind != ref.kind) return false;
  if (base == nullptr || integerOf(*base) != ref.base) return false;
  if (ref.type < 0) return true;
  const Json *type = member(board, "type");
  std::optional<int64_t> code =
      type != nullptr ? integerOf(*type) : std::optional<int64_t>(ref.typeWhenAbsent);
  return code == ref.type;
}

Json &locate(Json &doc, const BoardRef &ref) {
  if (doc.is_object()) {
    auto boards = doc.find("boards");
    if (boards != doc.end() && boards->is_array()) {
      if (ref.index < boards->size() && matches((*boards)[ref.index], ref)) {
        return (*boards)[ref.index];
      }
      for (Json &board : *boards) {
        if (matches(board, ref)) return board;
      }
    }
  }
  throw FileError("the " + ref.kind + " board at base " + std::to_string(ref.base) +
                  " is no longer in the file");
}

// Creates the folders of path below home (when given), which must exist: a
// missing home is a mistake to report, not a folder to make.
void makeFolders(const std::string &path, const std::string &home) {
  struct stat st {};
  if (!home.empty() && ::stat(home.c_str(), &st) < 0) {
    throw FileError("cannot use the home folder " + home + ": " + systemError());
  }
  for (size_t slash = path.find('/', home.empty() ? 1 : home.size()); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) {
      throw FileError("cannot create folder " + folder + ": " + systemError());
    }
  }
}

}  // namespace

std::optional<FileChoice> chooseFile(std::string &why) {
  if (const Setting &named = settings().boards; named.given()) {
    return FileChoice{named.value, true, ""};
  }
  std::string state;
  std::string home;
  // A relative XDG_STATE_HOME is ignored, as the base-directory rules say.
  if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    state = xdg;
  } else if (const char *env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
    state = home + "/.local/state";
  } else {
    why = "no place for the simulated boards: set ZEBUD_SIM, XDG_STATE_HOME or HOME";
    return std::nullopt;
  }
  return FileChoice{state + "/zebud/boards.json", false, home};
}

Json parseText(const std::string &text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw FileError("file is empty");
  if (nestsTooDeeply(text)) {
    throw FileError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception &e) {
    // Drop the library's "[json.exception.parse_error.101] " tag, and the
    // "; last read: '...'" that quotes the file: it may be one the user was
    // never meant to read (root's file, reached by mistake or by a trick).
    // What is left says where (line, column) and what is wrong in fixed words.
    std::string what = e.what();
    if (size_t end = what.find("] "); what.starts_with("[json.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    if (size_t quote = what.find("; last read: "); quote != std::string::npos) what.erase(quote);
    throw FileError("not valid JSON: " + what);
  }
}

std::string Store::target() const {
  if (std::string link; fileio::plantedLink(path_, &link)) {
    throw FileError(fileio::linkRefusal(link));
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path_;
}

Json Store::load() const {
  std::string text;
  {
    FileLock lock(target(), FileLock::Kind::shared, lockTimeout());
    text = readWhole(lock.fd());
  }
  return parseText(text);
}

void Store::createIfMissing(const Json &doc, const std::string &home) const {
  // A file that is there needs neither folders nor the lock: reading it
  // works where writing cannot (a read-only state folder).
  if (::access(path_.c_str(), F_OK) == 0) return;
  makeFolders(path_, home);
  // There is no file to lock yet: two programs making it at once take
  // turns on its folder.
  const size_t slash = path_.rfind('/');
  FileLock lock = FileLock::onFolder(slash == std::string::npos ? "."
                                     : slash == 0               ? "/"
                                                                : path_.substr(0, slash),
                                     lockTimeout());
  if (::access(path_.c_str(), F_OK) == 0) return;  // another program made it first
  try {
    replaceFile(path_, formatJson(doc));
  } catch (const FileError &e) {
    throw FileError(std::string("cannot create: ") + e.what());
  }
}

int Store::save(const BoardRef &ref, const Edit &edit) {
  try {
    std::string file = target();
    // Once a wait was given up, the following changes of this run try the
    // lock once instead of each waiting the whole limit again.
    // The lock still taken, the reason is the one given up on, still true
    // (and told once while it lasts).
    std::optional<FileLock> lock;
    try {
      lock.emplace(file, FileLock::Kind::exclusive,
                   abandonedLock_ ? std::chrono::duration<double>(0) : lockTimeout());
    } catch (const LockTimeout &e) {
      if (!abandonedLock_) abandonedLock_ = e.what();
      throw LockTimeout(*abandonedLock_);
    }
    abandonedLock_.reset();
    // No other save of this file is under way: a new file beside it is one
    // a killed save left.
    fileio::removeLeftCopies(file);
    // The file as this library last wrote it needs no parsing again: the
    // document it was written from is kept. Any other text, whoever wrote
    // it, is read afresh. Kept only until the next save starts.
    std::optional<Written> last = std::exchange(written_, std::nullopt);
    std::string text;
    Json doc;
    try {
      text = readWhole(lock->fd());
      doc = last && text == last->text ? std::move(last->doc) : parseText(text);
    } catch (const FileError &e) {
      throw FileError(std::string("cannot read back: ") + e.what());
    }
    // The change is weighed against the file as it is now, not against what
    // this program last wrote or holds: another program may have changed the
    // value since. What the file already holds needs no saving.
    if (!edit(locate(doc, ref))) {
      written_ = Written{std::move(text), std::move(doc)};
      told_.succeeded(kSaveSite);
      return ZEB_OK;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
      // rename would replace it regardless (and root may write anything):
      // a file without write permission is one the user wants left alone.
      throw FileError("the file is read-only");
    }
    if (::access(file.c_str(), W_OK) < 0) throw FileError(systemError());
    text = formatJson(doc);
    const fileio::InPlace inPlace = replaceFile(file, text, halfWritten_);
    written_ = Written{std::move(text), std::move(doc)};
    if (inPlace != fileio::InPlace::no && !inPlaceReported_) {
      inPlaceReported_ = true;
      report(path_ + ": written in place, as " + fileio::inPlaceReason(inPlace) +
             ": a program killed while it saves (SIGKILL, a power cut) can leave it cut short");
    }
    told_.succeeded(kSaveSite);
    return ZEB_OK;
  } catch (const FileError &e) {
    if (told_.firstTime(e.what(), kSaveSite)) {
      report(path_ + ": cannot save a board change: " + e.what());
    }
    return ZEB_ERR_BACKEND;
  }
}

}  // namespace zebud::sim
