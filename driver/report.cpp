// SPDX-License-Identifier: LGPL-2.1-or-later
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace zebud {
namespace {

// The program's handler for messages, if it set one (zebSetMessageHandler).
struct MessageHandler {
  ZebMessageHandler handler = nullptr;
  void *context = nullptr;
  // The thread running the handler, while one does. Only that thread ever
  // finds its own id here, so the other threads may read it without the lock.
  std::atomic<std::thread::id> runningOn;
};

MessageHandler &messageHandler() {
  static MessageHandler handler;
  return handler;
}

}  // namespace

void report(std::string_view message) {
  MessageHandler &to = messageHandler();
  if (to.handler == nullptr) {
    printLine(message);
    return;
  }
  std::string text = escaped(message);
  // Cleared however the handler leaves, even by a throw it must not make.
  struct Running {
    std::atomic<std::thread::id> &on;
    explicit Running(std::atomic<std::thread::id> &on) : on(on) {
      on.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Running() { on.store(std::thread::id(), std::memory_order_relaxed); }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
  } running(to.runningOn);
  to.handler(text.c_str(), to.context);
}

bool insideMessageHandler() {
  return messageHandler().runningOn.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void printLine(std::string_view message) {
  std::string line = "zebud: " + escaped(message) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void setMessageHandler(ZebMessageHandler handler, void *context) {
  messageHandler().handler = handler;
  messageHandler().context = context;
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
