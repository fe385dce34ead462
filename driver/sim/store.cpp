// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "report.h"
#include "safe_file.h"
#include "settings.h"
#include "zebud.h"

namespace zebud::sim {
namespace {

constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxDepth = 64;
constexpr size_t kOneLineWidth = 80;

using fileio::systemError;

// When a save (or the first start) waiting for another program's lock on the
// boards file says that it waits; it gives up at settings().lockTimeout.
constexpr auto kLockQuietWait = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

std::chrono::duration<double> lockTimeout() {
  return settings().lockTimeout;
}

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

struct LockTimeout : FileError {
  using FileError::FileError;
};

// The lock file is never reached through a link, and a FIFO or device in its
// place is refused without waiting on it.
fileio::Fd openLockFile(const std::string &path) {
  std::string why;
  fileio::Fd fd = fileio::openRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, why);
  if (fd.valid() || errno != EACCES) {
    if (!fd.valid()) throw FileError("cannot create " + path + ": " + why);
    return fd;
  }
  // Another user made the lock file: flock needs no write access to it. When
  // there is none, the folder refused its creation: that is the reason to give.
  std::string firstWhy = why;
  fd = fileio::openRegular(path, O_RDONLY | O_NOFOLLOW, why);
  if (!fd.valid())
    throw FileError("cannot create " + path + ": " + (errno == ENOENT ? firstWhy : why));
  return fd;
}

// The exclusive lock sits on a file of its own beside the data file: the data
// file is replaced by rename, so a lock on its inode would guard a file that
// is no longer the one on disk, and a second writer would lock the new one.
// A lock held by a stopped or forgotten process is waited for in short
// non-blocking tries, said once after a second, and given up after the limit
// (LockTimeout); with a limit of 0 it is tried once.
class FileLock {
 public:
  explicit FileLock(const std::string &dataPath,
                    std::chrono::duration<double> limit = lockTimeout())
      : path_(dataPath + ".lock"), fd_(openLockFile(path_)) {
    const auto start = std::chrono::steady_clock::now();
    bool said = false;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) < 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) throw FileError("cannot lock " + path_ + ": " + systemError());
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

 private:
  std::string path_;
  fileio::Fd fd_;  // closing it releases the lock
};

std::string readWhole(const std::string &path) {
  std::string why;
  fileio::Fd fd = fileio::openRegular(path, O_RDONLY, why);
  if (!fd.valid()) throw FileError(why);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) throw FileError(systemError());
  if (static_cast<size_t>(st.st_size) > kMaxFileSize) throw FileError("file too large");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(systemError());
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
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

// j as nlohmann::json::dump writes it on one line, invalid UTF-8 replaced.
std::string dumped(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends text as a JSON string, as dumped() would write it. Printable ASCII
// other than '"' and '\' (every key and string the library writes) stands as
// it is; the rest is left to dumped() for its escapes.
void appendString(const std::string &text, std::string &out) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += dumped(Json(text));
  }
}

// Appends j as dumped() would write it. Every save writes the
// whole file, and dump() costs an allocation and a locale lookup for each
// value, most of a save's time with EEPROM images and register files: the
// integers and strings are written here directly.
void appendScalar(const Json &j, std::string &out) {
  char digits[24];
  std::to_chars_result written{};
  switch (j.type()) {
    case Json::value_t::number_unsigned:
      written = std::to_chars(std::begin(digits), std::end(digits), j.get<uint64_t>());
      out.append(digits, written.ptr);
      break;
    case Json::value_t::number_integer:
      written = std::to_chars(std::begin(digits), std::end(digits), j.get<int64_t>());
      out.append(digits, written.ptr);
      break;
    case Json::value_t::string:
      appendString(j.get_ref<const std::string &>(), out);
      break;
    default:  // true, false, null and floating-point numbers
      out += dumped(j);
      break;
  }
}

bool isScalar(const Json &j) {
  return !j.is_structured();
}

// Appends j on one line when it holds numbers only (EEPROM images, register
// files), or scalars and small records that fit in kOneLineWidth; otherwise
// leaves out as it was and returns false.
bool appendOneLine(const Json &j, std::string &out) {
  const size_t start = out.size();
  const auto fail = [&] {
    out.resize(start);
    return false;
  };
  if (j.is_array()) {
    bool numbers = true;
    out += '[';
    bool first = true;
    for (const Json &element : j) {
      if (!first) out += ", ";
      first = false;
      numbers = numbers && element.is_number();
      if (isScalar(element)) {
        appendScalar(element, out);
      } else if (!element.is_object() || !appendOneLine(element, out)) {
        return fail();
      }
    }
    out += ']';
    return numbers || out.size() - start <= kOneLineWidth ? true : fail();
  }
  out += '{';
  bool first = true;
  for (const auto &[key, value] : j.items()) {
    if (!isScalar(value)) return fail();
    if (!first) out += ", ";
    first = false;
    appendString(key, out);
    out += ": ";
    appendScalar(value, out);
  }
  out += '}';
  return out.size() - start <= kOneLineWidth ? true : fail();
}

void format(const Json &j, int indent, std::string &out) {
  if (isScalar(j)) {
    appendScalar(j, out);
    return;
  }
  if (j.empty()) {
    out += j.is_array() ? "[]" : "{}";
    return;
  }
  if (indent > 0 && appendOneLine(j, out)) return;
  const size_t inner = static_cast<size_t>(indent) + 2;
  out += j.is_array() ? "[\n" : "{\n";
  bool first = true;
  if (j.is_array()) {
    for (const Json &element : j) {
      if (!first) out += ",\n";
      first = false;
      out.append(inner, ' ');
      format(element, indent + 2, out);
    }
  } else {
    for (const auto &[key, value] : j.items()) {
      if (!first) out += ",\n";
      first = false;
      out.append(inner, ' ');
      appendString(key, out);
      out += ": ";
      format(value, indent + 2, out);
    }
  }
  out += '\n';
  out.append(static_cast<size_t>(indent), ' ');
  out += j.is_array() ? ']' : '}';
}

// Replaced whole (never half written, mode and owner kept), without fsync:
// this is a simulation, and the replacement already keeps the file whole
// against a killed process; only a power cut could lose the last change.
void replaceFile(const std::string &path, const std::string &text) {
  std::string why;
  if (!fileio::replaceFile(path, text, fileio::Sync::none, why)) throw FileError(why);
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

std::string formatJson(const Json &doc) {
  std::string out;
  format(doc, 0, out);
  out += "\n";
  return out;
}

Json parseText(const std::string &text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw FileError("file is empty");
  if (nestsTooDeeply(text)) {
    throw FileError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception &e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (size_t end = what.find("] "); what.starts_with("[json.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    throw FileError("not valid JSON: " + what);
  }
}

std::string Store::target() const {
  if (fileio::plantedLink(path_)) throw FileError(fileio::kPlantedLinkReason);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path_;
}

Json Store::load() const {
  return parseText(readWhole(path_));
}

void Store::createIfMissing(const Json &doc, const std::string &home) const {
  // A file that is there needs neither folders nor the lock: reading it
  // works where writing cannot (a read-only state folder).
  if (::access(path_.c_str(), F_OK) == 0) return;
  makeFolders(path_, home);
  FileLock lock(path_);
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
    std::optional<FileLock> lock;
    try {
      lock.emplace(file, lockAbandoned_ ? std::chrono::duration<double>(0) : lockTimeout());
    } catch (const LockTimeout &) {
      lockAbandoned_ = true;
      throw;
    }
    lockAbandoned_ = false;
    // The file as this library last wrote it needs no parsing again: the
    // document it was written from is kept. Any other text, whoever wrote
    // it, is read afresh. Kept only until the next save starts.
    std::optional<Written> last = std::exchange(written_, std::nullopt);
    Json doc;
    try {
      std::string text = readWhole(file);
      doc = last && text == last->text ? std::move(last->doc) : parseText(text);
    } catch (const FileError &e) {
      throw FileError(std::string("cannot read back: ") + e.what());
    }
    edit(locate(doc, ref));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
      // rename would replace it regardless (and root may write anything):
      // a file without write permission is one the user wants left alone.
      throw FileError("the file is read-only");
    }
    if (::access(file.c_str(), W_OK) < 0) throw FileError(systemError());
    std::string text = formatJson(doc);
    replaceFile(file, text);
    written_ = Written{std::move(text), std::move(doc)};
    return ZEB_OK;
  } catch (const FileError &e) {
    if (!saveFailureReported_) {
      saveFailureReported_ = true;
      report(path_ + ": cannot save a board change: " + e.what());
    }
    return ZEB_ERR_BACKEND;
  }
}

}  // namespace zebud::sim
