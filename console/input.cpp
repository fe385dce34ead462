// SPDX-License-Identifier: GPL-2.0-or-later
#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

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

// Consumes a run of digits (hexadecimal or decimal), handing each digit's
// value to `each` as it goes: a number of any length is read in constant
// memory. Returns how many digits there were.
template <class Each>
std::int64_t takeDigits(Input &in, bool hex, Each each) {
  std::int64_t count = 0;
  while (auto c = in.get()) {
    const int digit = hex ? hexValue(*c) : (isDigit(*c) ? *c - '0' : -1);
    if (digit < 0) {
      in.unget(*c);
      break;
    }
    each(digit);
    ++count;
  }
  return count;
}

// value * radix + digit, held at `limit` once it gets there: a typo never
// wraps to a plausible value, and the rest of its digits are still taken.
void accumulate(std::uint64_t &value, unsigned radix, int digit, std::uint64_t limit) {
  if (value >= limit) return;
  value = value * radix + static_cast<unsigned>(digit);
  if (value > limit) value = limit;
}

std::optional<std::uint32_t> readHex(Input &in) {
  auto first = in.peek();
  if (!first || hexValue(*first) < 0) return std::nullopt;
  if (*first == '0') {
    in.get();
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
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  takeDigits(in, true, [&](int digit) { accumulate(value, 16, digit, kLimit); });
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
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 31 : std::uint64_t{std::numeric_limits<std::int32_t>::max()};
  std::uint64_t value = 0;
  takeDigits(in, false, [&](int digit) { accumulate(value, 10, digit, limit); });
  const auto magnitude = static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// A decimal number as its significant digits and a power of ten, so that any
// number of digits takes constant memory: digits past the first kKept change
// no float, only the power of ten they stand for counts.
struct Decimal {
  static constexpr std::size_t kKept = 40;
  std::string digits;      // no leading zeros
  std::int64_t power = 0;  // value = digits * 10^power

  void whole(int digit) {
    if (digits.empty() && digit == 0) return;
    if (digits.size() < kKept) {
      digits.push_back(static_cast<char>('0' + digit));
    } else {
      ++power;
    }
  }
  void fraction(int digit) {
    if (digits.size() >= kKept) return;
    if (!digits.empty() || digit != 0) digits.push_back(static_cast<char>('0' + digit));
    --power;
  }
};

std::optional<float> readFloat(Input &in) {
  auto c = in.get();
  if (!c) return std::nullopt;
  const bool negative = *c == '-';
  if (*c != '+' && *c != '-') in.unget(*c);
  Decimal number;
  std::int64_t count = takeDigits(in, false, [&](int digit) { number.whole(digit); });
  bool point = false;
  if (auto p = in.get()) {
    if (*p == '.') {
      point = true;
      count += takeDigits(in, false, [&](int digit) { number.fraction(digit); });
    } else {
      in.unget(*p);
    }
  }
  if (count == 0) {
    // Not a number: give back what we took so the scan stops on it.
    if (point) in.unget('.');
    if (*c == '+' || *c == '-') in.unget(*c);
    return std::nullopt;
  }
  if (auto e = in.get()) {
    if (*e == 'e' || *e == 'E') {
      auto sign = in.get();
      const bool signedExponent = sign && (*sign == '+' || *sign == '-');
      if (sign && !signedExponent) in.unget(*sign);
      // Far beyond any float either way; held there, the sum cannot overflow.
      constexpr std::uint64_t kExponentLimit = 1'000'000'000;
      std::uint64_t exponent = 0;
      if (takeDigits(in, false,
                     [&](int digit) { accumulate(exponent, 10, digit, kExponentLimit); }) == 0) {
        if (signedExponent) in.unget(*sign);
        in.unget(*e);
      } else {
        const auto signedValue = static_cast<std::int64_t>(exponent);
        number.power += signedExponent && *sign == '-' ? -signedValue : signedValue;
      }
    } else {
      in.unget(*e);
    }
  }
  double value = 0;
  if (!number.digits.empty()) {
    const std::string text = number.digits + "e" + std::to_string(number.power);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
      value = number.power > 0 ? DBL_MAX : 0.0;
    } else if (error != std::errc()) {
      return std::nullopt;
    }
  }
  if (negative) value = -value;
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

}  // namespace console
