// SPDX-License-Identifier: GPL-2.0-or-later
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

#include "boardtools_version.h"
#include "escaped.h"
#include "number.h"
#include "safe_file.h"
#include "system_error.h"

namespace calview {
namespace {

// The first word of the header line; written by formatImageFile, and a later line starting with it
// is refused as a second header.
constexpr std::string_view kMagic = "calview-eeprom";
// Sixteen bytes a line gives eight lines, 00: to 70:, for the 128-byte EEPROM.
constexpr int kBytesPerLine = 16;
// A saved file is under a kilobyte; a line or a file far beyond that is no
// EEPROM image, and is not read whole into memory to find out.
constexpr std::size_t kLineLimit = 1024;
// Compared with the size fstat reports, before any of the file is read.
constexpr off_t kFileLimit = 1024 * 1024;

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer; text beyond 255 characters is cut off by vsnprintf.
std::string format(const char *pattern, ...) {
  char text[256];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// '\r' counts as blank, so a line ending in it parses as one without it.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The line's content: without a comment, and without blanks at either end.
std::string_view contentOf(std::string_view line) {
  // A '#' anywhere starts a comment, so "00: 59 74 # boot" gives "00: 59 74".
  line = line.substr(0, line.find('#'));
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

// Splits at runs of blanks, e.g. "  00:  59 74 " gives "00:", "59" and "74"; text of blanks only
// gives no words.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (end > start) words.push_back(text.substr(start, end - start));
    // end is never before start, so each pass drops the leading blanks and the word just taken.
    text.remove_prefix(end);
  }
  return words;
}

// Reads the lines one by one, keeping the first reason to refuse the file.
class Parser {
 public:
  // The first line with content must be the header and every later one a byte line; the first line
  // refused ends the parse and names its number.
  std::optional<ImageFile> parse(console::Input &in, std::string &why) {
    while (const std::optional<std::string> line = console::readLine(in, kLineLimit + 1)) {
      // Every line is counted, blank and comment lines too, so the numbers in messages match the
      // file.
      ++number_;
      if (line->size() > kLineLimit)
        return refuse(why, format("longer than %zu bytes", kLineLimit));
      const std::string_view content = contentOf(*line);
      if (content.empty()) continue;
      // content is not empty and starts with a non-blank, so wordsOf gives at least one word and
      // words[0] exists in both take functions.
      const bool used = header_ ? takeBytes(content) : takeHeader(content);
      if (!used) return refuse(why, reason_);
    }
    if (!header_) {
      why = "no calview-eeprom header line: not an EEPROM image saved by calview";
      return std::nullopt;
    }
    // Every byte must be given; a file missing its last line lacks 0x70 to 0x7f and gives "byte
    // 0x70 is missing (and 15 more)".
    for (int a = 0; a < kEepromSize; ++a) {
      if (givenOn_[a] != 0) continue;
      int missing = 0;
      for (int b = a; b < kEepromSize; ++b) missing += givenOn_[b] == 0 ? 1 : 0;
      why = format("byte 0x%02x is missing", a);
      if (missing > 1) why += format(" (and %d more)", missing - 1);
      return std::nullopt;
    }
    return image_;
  }

 private:
  std::optional<ImageFile> refuse(std::string &why, const std::string &reason) {
    why = format("line %d: ", number_) + reason;
    return std::nullopt;
  }

  bool fail(std::string reason) {
    // Keeps the reason for parse to pick up, so the take functions can end with return fail(...).
    reason_ = std::move(reason);
    return false;
  }

  bool takeHeader(std::string_view content) {
    const std::vector<std::string_view> words = wordsOf(content);
    if (words[0] != kMagic) {
      return fail("no calview-eeprom header line: not an EEPROM image saved by calview");
    }
    std::optional<std::string_view> model, size, saved;
    // The words after the magic are key=value pairs in any order; a word without '=' or with
    // another key is refused, and each key may appear once.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view word = words[i];
      const std::size_t equals = word.find('=');
      const std::string_view key = word.substr(0, equals);
      std::optional<std::string_view> *field = key == "model"   ? &model
                                               : key == "size"  ? &size
                                               : key == "saved" ? &saved
                                                                : nullptr;
      if (equals == std::string_view::npos || field == nullptr) {
        return fail("unknown word " + terminal::quoted(word) + " in the header");
      }
      if (field->has_value()) return fail(terminal::quoted(key) + " given twice in the header");
      *field = word.substr(equals + 1);
    }
    for (const auto &[field, name] :
         {std::pair{&model, "model"}, {&size, "size"}, {&saved, "saved"}}) {
      // All three keys need a value; saved is only required, its value is not checked.
      if (!field->has_value() || (*field)->empty())
        return fail(format("the header has no %s=", name));
    }
    // Matched without regard to case, so model=kestrin is taken as well as the "Kestrin" that
    // formatImageFile writes.
    const BoardModel *known = modelNamed(*model);
    if (known == nullptr) {
      return fail("unknown board model " + terminal::quoted(*model) +
                  " (Varnel, Kestrin or Mobrey)");
    }
    const std::optional<std::uint32_t> bytes = cli::parseNumber(*size, 10, UINT32_MAX);
    if (!bytes) return fail("size " + terminal::quoted(*size) + " is no number of bytes");
    // Only a size equal to kEepromSize, 128, is accepted.
    if (*bytes != kEepromSize) {
      return fail(
          format("an EEPROM of %u bytes; the analog boards' holds %d", *bytes, kEepromSize));
    }
    image_.boardType = known->type;
    header_ = true;
    return true;
  }

  bool takeBytes(std::string_view content) {
    const std::vector<std::string_view> words = wordsOf(content);
    if (words[0] == kMagic) return fail("a second header line");
    // E.g. "10: 00 01" sets bytes 0x10 and 0x11; lines may come in any order and hold any number
    // of bytes.
    if (!words[0].ends_with(':')) {
      return fail("no address before the bytes (a line starts like \"00:\")");
    }
    const std::string_view addressText = words[0].substr(0, words[0].size() - 1);
    const std::optional<std::uint32_t> address = cli::parseNumber(addressText, 16, 0xFFFF);
    if (!address) return fail(terminal::quoted(addressText) + " is no hexadecimal address");
    if (words.size() == 1) return fail("no bytes after the address");
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Word i of the line holds the byte at address + i - 1.
      const std::uint32_t at = *address + static_cast<std::uint32_t>(i - 1);
      const std::optional<std::uint32_t> value =
          words[i].size() <= 2 ? cli::parseNumber(words[i], 16, 0xFF) : std::nullopt;
      if (!value) return fail(terminal::quoted(words[i]) + " is no byte (two hexadecimal digits)");
      // Checked byte by byte, e.g. "7e: 01 02 03" puts its third byte at 0x80 and is refused.
      if (at >= kEepromSize) {
        return fail(format("byte 0x%02x is past the EEPROM's %d bytes", at, kEepromSize));
      }
      if (givenOn_[at] != 0) {
        return fail(format("byte 0x%02x is given again (first on line %d)", at, givenOn_[at]));
      }
      image_.bytes[at] = static_cast<std::uint8_t>(*value);
      // number_ is at least 1 here, so a nonzero entry means the byte was given.
      givenOn_[at] = number_;
    }
    return true;
  }

  int number_ = 0;
  bool header_ = false;
  // boardType comes from takeHeader and bytes from takeBytes; parse returns it only with the
  // header and all 128 bytes present.
  ImageFile image_{};
  std::array<int, kEepromSize> givenOn_{};  // the line each byte was given on, 0 for none yet
  std::string reason_;
};

}  // namespace

std::string formatImageFile(std::uint8_t boardType, std::uint16_t base, const Eeprom &bytes,
                            std::time_t saved) {
  std::tm utc{};
  char when[32] = "";
  // If gmtime_r fails, when stays empty and the header is written with an empty saved=.
  if (::gmtime_r(&saved, &utc) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const char *model = modelOfType(boardType).name;
  std::string text =
      format("%s model=%s size=%d saved=%s\n", kMagic.data(), model, kEepromSize, when);
  text += format("# The calibration EEPROM of the %s board at 0x%x, saved by calview %s.\n", model,
                 base, BOARDTOOLS_VERSION);
  text += "# Each line: the address of its first byte, then its bytes, in hexadecimal.\n";
  text += "# 00-03 the boot values, 20-31 six reference voltages, 40-7F sixteen modes.\n";
  // Each line starts with its first byte's address in lowercase hex, then sixteen bytes in
  // uppercase, e.g. "40: ...".
  for (int a = 0; a < kEepromSize; a += kBytesPerLine) {
    text += format("%02x:", a);
    for (int i = 0; i < kBytesPerLine; ++i) text += format(" %02X", bytes[a + i]);
    text += "\n";
  }
  return text;
}

std::optional<ImageFile> parseImageFile(console::Input &in, std::string &why) {
  // A fresh Parser for each call, since it keeps state from line to line.
  return Parser().parse(in, why);
}

std::optional<ImageFile> readImageFile(const std::string &path, std::string &why) {
  const fileio::Fd file = fileio::openRegular(path, O_RDONLY, why);
  // When the descriptor is not valid, openRegular has set why.
  if (!file.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    why = fileio::systemError();
    return std::nullopt;
  }
  // A file over 1 MiB is refused from its size alone, before any line is read.
  if (st.st_size > kFileLimit) {
    why = "larger than 1 MiB: not an EEPROM image saved by calview";
    return std::nullopt;
  }
  console::Input in(file.get());
  return parseImageFile(in, why);
}

}  // namespace calview
