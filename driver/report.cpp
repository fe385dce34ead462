// SPDX-License-Identifier: LGPL-2.1-or-later
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zebud {
namespace {

void appendEscaped(std::string &out, unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence starting at text[at] that may be printed
// as it is, or 0.
size_t printableSequence(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(static_cast<unsigned char>(text[at + i]))) return 0;
  }
  // U+0080..U+009F: the C1 controls, CSI among them.
  if (lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;
  return length;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
    } else if (size_t length = byte >= 0x80 ? printableSequence(text, i) : 0; length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      appendEscaped(out, byte);
      ++i;
    }
  }
  return out;
}

namespace {

// The program's handler for messages, if it set one (zebSetMessageHandler).
struct MessageHandler {
  ZebMessageHandler handler = nullptr;
  void *context = nullptr;
};

MessageHandler &messageHandler() {
  static MessageHandler handler;
  return handler;
}

}  // namespace

void report(std::string_view message) {
  const MessageHandler &to = messageHandler();
  if (to.handler == nullptr) {
    printLine(message);
    return;
  }
  std::string text = escaped(message);
  to.handler(text.c_str(), to.context);
}

void printLine(std::string_view message) {
  std::string line = "zebud: " + escaped(message) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void setMessageHandler(ZebMessageHandler handler, void *context) {
  messageHandler() = {handler, context};
}

bool ToldReasons::firstTime(std::string_view reason, Site site) {
  auto told = std::ranges::find(told_, reason, &Told::reason);
  if (told != told_.end()) {
    if (std::ranges::find(told->sites, site) == told->sites.end()) told->sites.push_back(site);
    return false;
  }
  if (told_.size() == kMostKept) told_.erase(told_.begin());
  told_.push_back({std::string(reason), {site}});
  return true;
}

void ToldReasons::succeeded(Site site) {
  for (Told &told : told_) std::erase(told.sites, site);
  std::erase_if(told_, [](const Told &told) { return told.sites.empty(); });
}

}  // namespace zebud
