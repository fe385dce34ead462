// SPDX-License-Identifier: GPL-2.0-or-later
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "input.h"

namespace console {

namespace {

// A signal handler cannot reach a KeyMode object, so the settings to restore
// live here while a KeyMode is active (one at a time: there is one terminal).
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  std::array<struct sigaction, 4> previous{};
};
SavedTerminal saved;

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndDie(int signal) {
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
  // Die of the same signal, so the parent sees why we ended.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

KeyMode::KeyMode(int fd) : fd_(fd) {
  termios current{};
  if (fd_ < 0 || saved.fd >= 0 || !isatty(fd_) || tcgetattr(fd_, &current) != 0) return;
  saved.fd = fd_;
  saved.settings = current;
  struct sigaction action {};
  action.sa_handler = restoreAndDie;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    sigaction(kEndingSignals[i], &action, &saved.previous[i]);
  }
  termios keys = current;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be thrown away.
  tcsetattr(fd_, TCSANOW, &keys);
  active_ = true;
}

KeyMode::~KeyMode() {
  if (!active_) return;
  tcsetattr(fd_, TCSANOW, &saved.settings);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    sigaction(kEndingSignals[i], &saved.previous[i], nullptr);
  }
  saved.fd = -1;
}

std::optional<unsigned char> readKey(Input &in) {
  KeyMode mode(in.fd());
  return in.get();
}

}  // namespace console
