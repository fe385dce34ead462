// SPDX-License-Identifier: LGPL-2.1-or-later
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "backend.h"
#include "comedi/comedi_devices.h"
#include "report.h"
#include "safe_file.h"
#include "system_error.h"

namespace zebud {
namespace {

// Far more than any configuration needs: a larger file is not one.
constexpr size_t kMostConfigBytes = 64 * 1024;

constexpr std::string_view kBlank = " \t\r";

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

const char *const kSecondsExpected = "expected a number of seconds from 0 to 3600";

// The mark some editors put at the start of a UTF-8 file: not part of the
// first line's key.
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

bool controlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// "\x00": a byte as messages show it, whatever the terminal would make of it.
std::string byteShown(char c) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  return text;
}

// A key with every byte but printable ASCII (all that keys are made of)
// shown as \xNN: a stray mark or a letter of another alphabet that looks
// like a Latin one shows, where the terminal would print it invisibly.
std::string keyShown(std::string_view key) {
  std::string shown;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
      shown += c;
    else
      shown += byteShown(c);
  }
  return shown;
}

// A control byte in a key or a value: the C string every consumer of a value
// makes of it would end at a NUL and quietly name another file or device,
// and no other control byte belongs in a name, a device map or a number.
// Blanks around key and value are not part of either.
std::optional<std::string> controlByteIn(std::string_view key, std::string_view value) {
  for (auto [what, text] : {std::pair{std::string("the key"), key},
                            std::pair{"the value of " + quoted(keyShown(key)), value}}) {
    auto found = std::ranges::find_if(text, controlByte);
    if (found == text.end()) continue;
    return "a control byte (" + byteShown(*found) + ") at byte " +
           std::to_string(found - text.begin() + 1) + " of " + what;
  }
  return std::nullopt;
}

// Checks one `key = value` line and keeps its value; false with why.
bool take(Settings &settings, std::string_view key, std::string_view value,
          const std::string &origin, std::string &why) {
  Setting *setting = nullptr;
  if (key == "backend") {
    bool known =
        std::ranges::any_of(backends(), [&](const Backend *b) { return value == b->name; });
    if (!known) {
      why = "unknown backend " + quoted(value) + " (known: " + backendNames() + ")";
      return false;
    }
    setting = &settings.backend;
  } else if (key == "comedi") {
    if (!comedi::DeviceMap::parse(value, why)) {
      why = "comedi: " + why;
      return false;
    }
    setting = &settings.comedi;
  } else if (key == "boards") {
    if (!value.starts_with('/')) {
      why = "boards: expected the absolute path of the simulated boards file";
      return false;
    }
    setting = &settings.boards;
  } else if (key == "lock_timeout") {
    std::optional<double> seconds = parseSeconds(value);
    if (!seconds) {
      why = "lock_timeout: " + std::string(kSecondsExpected) + ", not " + quoted(value);
      return false;
    }
    settings.lockTimeout = std::chrono::duration<double>(*seconds);
    return true;
  } else {
    why =
        "unknown key " + quoted(keyShown(key)) + " (known: backend, comedi, lock_timeout, boards)";
    return false;
  }
  *setting = {std::string(value), origin};
  return true;
}

// Whether someone other than root and the caller could have written the file
// open as fd; why says who could.
bool trusted(int fd, std::string &why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = fileio::systemError();
    return false;
  }
  char detail[64];
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    std::snprintf(detail, sizeof detail, "owned by user %u", static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(detail, sizeof detail, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return true;
  }
  why = std::string("not read: another user could have written it (") + detail + ")";
  return false;
}

}  // namespace

std::string secondsText(std::chrono::duration<double> seconds) {
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, seconds.count());
  return std::string(text, error == std::errc() ? end : text) + " s";
}

std::optional<double> parseSeconds(std::string_view text) {
  // from_chars alone would take "inf", "1e9" and "-1"; and strtod would read
  // "0,5" as 0 in a comma-decimal locale.
  bool digit = std::ranges::any_of(text, [](char c) { return c >= '0' && c <= '9'; });
  bool onlyDigitsAndPoint =
      std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!digit || !onlyDigitsAndPoint || std::ranges::count(text, '.') > 1) return std::nullopt;
  double seconds = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (seconds < 0 || seconds > kMostLockTimeout) return std::nullopt;
  return seconds;
}

std::optional<Settings> parseConfiguration(std::string_view text, const std::string &file,
                                           std::string &why) {
  Settings settings;
  settings.file = file;
  std::vector<std::string_view> seen;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  for (size_t number = 1; !text.empty(); ++number) {
    size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const std::string origin = file + ":" + std::to_string(number);
    size_t equals = line.find('=');
    std::string_view key = trimmed(line.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? "" : trimmed(line.substr(equals + 1));
    std::string reason;
    if (std::optional<std::string> control = controlByteIn(key, value)) {
      reason = *control;
    } else if (equals == std::string_view::npos) {
      reason = "expected key = value";
    } else if (value.empty()) {
      reason = quoted(key) + " has no value";
    } else if (std::ranges::find(seen, key) != seen.end()) {
      reason = quoted(key) + " is given twice";
    } else {
      seen.push_back(key);
      if (take(settings, key, value, origin, reason)) continue;
    }
    why = origin + ": ";
    why += reason;
    return std::nullopt;
  }
  return settings;
}

std::optional<Settings> readConfiguration(const std::string &path, std::string &why) {
  fileio::Fd fd = fileio::openRegular(path, O_RDONLY, why);
  if (!fd.valid() && errno == ENOENT) {
    Settings settings;
    settings.file = path;
    return settings;
  }
  if (!fd.valid() || !trusted(fd.get(), why)) {
    why = path + ": " + why;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + fileio::systemError();
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMostConfigBytes) {
      why = path + ": too large for a configuration file";
      return std::nullopt;
    }
  }
  return parseConfiguration(text, path, why);
}

void applyEnvironment(Settings &settings) {
  auto take = [](const char *variable, Setting &setting) {
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0') setting = {value, variable};
  };
  take("ZEBUD_BACKEND", settings.backend);
  take("ZEBUD_COMEDI", settings.comedi);
  take("ZEBUD_SIM", settings.boards);
  const char *timeout = std::getenv("ZEBUD_LOCK_TIMEOUT");
  if (timeout == nullptr || *timeout == '\0') return;
  if (std::optional<double> seconds = parseSeconds(timeout)) {
    settings.lockTimeout = std::chrono::duration<double>(*seconds);
  } else {
    report("ZEBUD_LOCK_TIMEOUT=" + quoted(timeout) + ": " + kSecondsExpected +
           "; the limit stays " + secondsText(settings.lockTimeout));
  }
}

std::optional<Settings> readSettings() {
  // The tests' way around /etc; never in a program with raised privileges.
  const char *other = ::secure_getenv("ZEBUD_CONFIG");
  std::string why;
  std::optional<Settings> settings =
      readConfiguration(other != nullptr && *other != '\0' ? other : kConfigFile, why);
  if (!settings) {
    report(why);
    return std::nullopt;
  }
  applyEnvironment(*settings);
  return settings;
}

}  // namespace zebud
