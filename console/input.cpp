// SPDX-License-Identifier: GPL-2.0-or-later
#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "boardtools_version.h"

namespace console {

Input::Input(int fd) : fd_(fd) {}

Input::Input(std::string_view bytes) : buffer_(bytes.begin(), bytes.end()) {}

bool Input::fill() {
  if (ended_ || fd_ < 0) return false;
  // The prompt that asks for this input must be on screen before we block.
  std::fflush(stdout);
  buffer_.resize(4096);
  pos_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      buffer_.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    buffer_.clear();
    ended_ = true;
    return false;
  }
}

std::optional<unsigned char> Input::get() {
  if (!pushed_.empty()) {
    unsigned char c = pushed_.back();
    pushed_.pop_back();
    return c;
  }
  if (pos_ >= buffer_.size() && !fill()) return std::nullopt;
  return buffer_[pos_++];
}

std::optional<unsigned char> Input::peek() {
  auto c = get();
  if (c) unget(*c);
  return c;
}

void Input::unget(unsigned char c) {
  pushed_.push_back(c);
}

bool Input::atEnd() {
  return !peek().has_value();
}

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skipSpace(Input &in) {
  while (auto c = in.get()) {
    if (!isSpace(*c)) {
      in.unget(*c);
      return;
    }
  }
}

// Consumes a run of digits (hexadecimal or decimal) into `text`.
void takeDigits(Input &in, std::string &text, bool hex) {
  while (auto c = in.get()) {
    if (hex ? hexValue(*c) < 0 : !isDigit(*c)) {
      in.unget(*c);
      return;
    }
    text.push_back(static_cast<char>(*c));
  }
}

std::optional<std::uint32_t> readHex(Input &in) {
  auto first = in.peek();
  if (!first || hexValue(*first) < 0) return std::nullopt;
  std::string digits;
  if (*first == '0') {
    in.get();
    digits.push_back('0');
    auto x = in.get();
    if (x && (*x == 'x' || *x == 'X')) {
      auto next = in.peek();
      if (!next || hexValue(*next) < 0) {
        // "0x" with no digit after it is the number 0 followed by text.
        in.unget(*x);
        return 0;
      }
    } else if (x) {
      in.unget(*x);
    }
  }
  takeDigits(in, digits, true);
  std::uint64_t value = 0;
  for (char d : digits) {
    value = value * 16 + static_cast<unsigned>(hexValue(static_cast<unsigned char>(d)));
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      value = std::numeric_limits<std::uint32_t>::max();  // saturate; the digits are all taken
      break;
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> readDec(Input &in) {
  auto first = in.get();
  if (!first) return std::nullopt;
  bool negative = false;
  if (*first == '+' || *first == '-') {
    auto next = in.peek();
    if (!next || !isDigit(*next)) {
      in.unget(*first);
      return std::nullopt;
    }
    negative = *first == '-';
  } else if (!isDigit(*first)) {
    in.unget(*first);
    return std::nullopt;
  } else {
    in.unget(*first);
  }
  std::string digits;
  takeDigits(in, digits, false);
  // Saturate instead of overflowing: a typo never wraps to a plausible value.
  std::int64_t limit = negative
                           ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                           : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (char d : digits) {
    value = value * 10 + (d - '0');
    if (value >= limit) {
      value = limit;
      break;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<float> readFloat(Input &in) {
  std::string text;
  auto c = in.get();
  if (!c) return std::nullopt;
  if (*c == '+' || *c == '-') {
    if (*c == '-') text.push_back('-');
  } else {
    in.unget(*c);
  }
  std::string whole;
  takeDigits(in, whole, false);
  std::string fraction;
  bool point = false;
  if (auto p = in.get()) {
    if (*p == '.') {
      point = true;
      takeDigits(in, fraction, false);
    } else {
      in.unget(*p);
    }
  }
  if (whole.empty() && fraction.empty()) {
    // Not a number: give back what we took so the scan stops on it.
    if (point) in.unget('.');
    if (c && (*c == '+' || *c == '-')) in.unget(*c);
    return std::nullopt;
  }
  text += (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
  if (auto e = in.get()) {
    if (*e == 'e' || *e == 'E') {
      std::string exponent;
      auto sign = in.get();
      bool signedExponent = sign && (*sign == '+' || *sign == '-');
      if (sign && !signedExponent) in.unget(*sign);
      takeDigits(in, exponent, false);
      if (exponent.empty()) {
        if (signedExponent) in.unget(*sign);
        in.unget(*e);
      } else {
        text += 'e';
        if (signedExponent && *sign == '-') text += '-';
        text += exponent;
      }
    } else {
      in.unget(*e);
    }
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    bool huge = text.find("e-") == std::string::npos;
    value = huge ? DBL_MAX : 0.0;
    if (text[0] == '-') value = -value;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  // Converting an out-of-range double to float is undefined: clamp first.
  if (value > FLT_MAX) value = FLT_MAX;
  if (value < -FLT_MAX) value = -FLT_MAX;
  return static_cast<float>(value);
}

bool readWord(Input &in, Word word) {
  auto first = in.peek();
  if (!first || isSpace(*first)) return false;
  word.text->clear();
  while (auto c = in.get()) {
    if (isSpace(*c)) {
      in.unget(*c);
      break;
    }
    if (word.text->size() < word.limit) word.text->push_back(static_cast<char>(*c));
  }
  return true;
}

}  // namespace

int scan(Input &in, std::string_view pattern, std::initializer_list<ScanTarget> targets) {
  int assigned = 0;
  auto target = targets.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    if (isSpace(p)) {
      skipSpace(in);
      continue;
    }
    if (p == '%' && i + 1 < pattern.size() && pattern[i + 1] != '%') {
      char conversion = pattern[++i];
      if (target == targets.end()) return assigned;
      skipSpace(in);
      bool ok = false;
      if (conversion == 'x') {
        auto v = readHex(in);
        if (auto out = std::get_if<std::uint32_t *>(&*target); v && out) **out = *v, ok = true;
      } else if (conversion == 'd') {
        auto v = readDec(in);
        if (auto out = std::get_if<std::int32_t *>(&*target); v && out) **out = *v, ok = true;
      } else if (conversion == 'f') {
        auto v = readFloat(in);
        if (auto out = std::get_if<float *>(&*target); v && out) **out = *v, ok = true;
      } else if (conversion == 's') {
        if (auto out = std::get_if<Word>(&*target)) ok = readWord(in, *out);
      }
      if (!ok) return assigned;
      ++assigned;
      ++target;
      continue;
    }
    if (p == '%') ++i;  // "%%" is a literal '%'
    auto c = in.get();
    if (!c) return assigned;
    if (*c != p) {
      in.unget(*c);
      return assigned;
    }
  }
  return assigned;
}

bool scanHex(Input &in, std::uint32_t &value) {
  return scan(in, "%x", {&value}) == 1;
}
bool scanDec(Input &in, std::int32_t &value) {
  return scan(in, "%d", {&value}) == 1;
}
bool scanWord(Input &in, std::string &word) {
  return scan(in, "%s", {Word{&word, std::string::npos}}) == 1;
}

std::optional<std::string> readLine(Input &in, std::size_t limit) {
  auto c = in.get();
  if (!c) return std::nullopt;
  std::string line;
  for (; c && *c != '\n'; c = in.get()) {
    if (line.size() < limit) line.push_back(static_cast<char>(*c));
  }
  return line;
}

void skipLine(Input &in) {
  for (auto c = in.get(); c && *c != '\n'; c = in.get()) {
  }
}

StandardOption FindStandardOption(const std::vector<std::string> &args) {
  if (args.empty()) return StandardOption::kNone;
  if (args[0] == "--help") return StandardOption::kHelp;
  if (args[0] == "--version") return StandardOption::kVersion;
  return StandardOption::kNone;
}

void PrintVersion(std::FILE *out, const char *program) {
  std::fprintf(out, "%s (%s) %s\n", program, BOARDTOOLS_PACKAGE, BOARDTOOLS_VERSION);
}

bool OutputComplete(const char *program) {
  errno = 0;
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost) {
    std::fprintf(stderr, "%s: write error on standard output: %s\n", program,
                 errno != 0 ? std::strerror(errno) : "output lost");
  }
  return !lost;
}

}  // namespace console
