// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "report.h"
#include "safe_file.h"
#include "zebud.h"

namespace zebud::sim {
namespace {

constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxDepth = 64;
constexpr size_t kOneLineWidth = 80;

std::string systemError() {
  return std::strerror(errno);
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int openLockFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Another user made the lock file: flock needs no write access to it.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// The exclusive lock sits on a file of its own beside the data file: the data
// file is replaced by rename, so a lock on its inode would guard a file that
// is no longer the one on disk, and a second writer would lock the new one.
class FileLock {
 public:
  explicit FileLock(const std::string &dataPath) : fd_(openLockFile(dataPath + ".lock")) {
    if (fd_.get() < 0) throw FileError("cannot create " + dataPath + ".lock: " + systemError());
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw FileError("cannot lock " + dataPath + ".lock: " + systemError());
  }

 private:
  Fd fd_;  // closing it releases the lock
};

std::string readWhole(const std::string &path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(systemError());
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) throw FileError(systemError());
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file");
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

std::string scalarText(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool isScalar(const Json &j) {
  return !j.is_structured();
}

// A container goes on one line when it holds numbers only (EEPROM images,
// register files), or scalars and small records that fit in kOneLineWidth.
std::optional<std::string> oneLine(const Json &j) {
  if (j.is_array()) {
    bool numbers = true;
    std::string text = "[";
    for (size_t i = 0; i < j.size(); ++i) {
      const Json &element = j[i];
      numbers = numbers && element.is_number();
      std::optional<std::string> inner;
      if (isScalar(element)) {
        inner = scalarText(element);
      } else if (element.is_object()) {
        inner = oneLine(element);
      }
      if (!inner) return std::nullopt;
      if (i > 0) text += ", ";
      text += *inner;
    }
    text += "]";
    if (numbers || text.size() <= kOneLineWidth) return text;
    return std::nullopt;
  }
  std::string text = "{";
  bool first = true;
  for (const auto &[key, value] : j.items()) {
    if (!isScalar(value)) return std::nullopt;
    if (!first) text += ", ";
    first = false;
    text += scalarText(Json(key)) + ": " + scalarText(value);
  }
  text += "}";
  if (text.size() <= kOneLineWidth) return text;
  return std::nullopt;
}

void format(const Json &j, int indent, std::string &out) {
  if (isScalar(j)) {
    out += scalarText(j);
    return;
  }
  if (j.empty()) {
    out += j.is_array() ? "[]" : "{}";
    return;
  }
  if (indent > 0) {
    if (std::optional<std::string> text = oneLine(j)) {
      out += *text;
      return;
    }
  }
  std::string inner(static_cast<size_t>(indent + 2), ' ');
  out += j.is_array() ? "[\n" : "{\n";
  bool first = true;
  if (j.is_array()) {
    for (const Json &element : j) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      format(element, indent + 2, out);
    }
  } else {
    for (const auto &[key, value] : j.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner + scalarText(Json(key)) + ": ";
      format(value, indent + 2, out);
    }
  }
  out += "\n" + std::string(static_cast<size_t>(indent), ' ') + (j.is_array() ? "]" : "}");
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

void makeFolders(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) {
      throw FileError("cannot create folder " + folder + ": " + systemError());
    }
  }
}

}  // namespace

std::optional<FileChoice> chooseFile(std::string &why) {
  const char *sim = std::getenv("ZEBUD_SIM");
  if (sim != nullptr && *sim != '\0') return FileChoice{sim, true};
  std::string state;
  if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
    state = xdg;
  } else if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    state = std::string(home) + "/.local/state";
  } else {
    why = "no place for the simulated boards: set ZEBUD_SIM, XDG_STATE_HOME or HOME";
    return std::nullopt;
  }
  return FileChoice{state + "/zebud/boards.json", false};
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
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path_;
}

Json Store::load() const {
  return parseText(readWhole(path_));
}

void Store::createIfMissing(const Json &doc) const {
  makeFolders(path_);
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
    FileLock lock(file);
    Json doc;
    try {
      doc = parseText(readWhole(file));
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
    replaceFile(file, formatJson(doc));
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
