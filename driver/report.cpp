// SPDX-License-Identifier: LGPL-2.1-or-later
#include "report.h"

#include <unistd.h>

#include <algorithm>

namespace zebud {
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
