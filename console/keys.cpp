// SPDX-License-Identifier: GPL-2.0-or-later
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "input.h"

namespace console {

namespace {

// A signal handler cannot reach a KeyMode object, so the settings to restore
// live here while a KeyMode is active (one at a time: there is one terminal).
// volatile: the handlers read what the program last chose.
struct SavedTerminal {
  int fd = -1;
  termios settings{};  // the user's own
  termios keys{};      // single keys, no echo
  volatile sig_atomic_t wantKeys = 0;
  std::array<struct sigaction, 6> previous{};
  std::array<bool, 6> handled{};
};
SavedTerminal saved;

// The signals that end the program, then the two of job control.
constexpr std::array<int, 6> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
constexpr std::size_t kTstp = 4;

void applyWanted() {
  if (saved.fd >= 0)
    tcsetattr(saved.fd, TCSANOW, saved.wantKeys != 0 ? &saved.keys : &saved.settings);
}

void restoreAndDie(int signal) {
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
  // Die of the same signal, so the parent sees why we ended.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void installHandler(std::size_t i);

// Ctrl-Z: the shell gets the user's terminal back, then we stop. Whoever
// continues us finds the mode the program was in.
void restoreAndStop(int) {
  const int savedErrno = errno;
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);
  // Continued.
  installHandler(kTstp);
  applyWanted();
  errno = savedErrno;
}

void resume(int) {
  const int savedErrno = errno;
  applyWanted();
  errno = savedErrno;
}

void installHandler(std::size_t i) {
  struct sigaction action {};
  action.sa_handler = kSignals[i] == SIGTSTP   ? restoreAndStop
                      : kSignals[i] == SIGCONT ? resume
                                               : restoreAndDie;
  sigemptyset(&action.sa_mask);
  sigaction(kSignals[i], &action, nullptr);
}

}  // namespace

KeyMode::KeyMode(int fd) : fd_(fd) {
  termios current{};
  if (fd_ < 0 || saved.fd >= 0 || !isatty(fd_) || tcgetattr(fd_, &current) != 0) return;
  saved.fd = fd_;
  saved.settings = current;
  saved.keys = current;
  saved.keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  saved.keys.c_cc[VMIN] = 1;
  saved.keys.c_cc[VTIME] = 0;
  saved.wantKeys = 1;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &saved.previous[i]);
    // A signal the program was started to ignore (nohup, a shell without
    // job control) stays ignored.
    saved.handled[i] = saved.previous[i].sa_handler != SIG_IGN;
    if (saved.handled[i]) installHandler(i);
  }
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be thrown away.
  tcsetattr(fd_, TCSANOW, &saved.keys);
  active_ = true;
}

KeyMode::~KeyMode() {
  if (!active_) return;
  tcsetattr(fd_, TCSANOW, &saved.settings);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (saved.handled[i]) sigaction(kSignals[i], &saved.previous[i], nullptr);
  }
  saved.fd = -1;
}

LineMode::LineMode(int fd) {
  if (saved.fd < 0 || saved.fd != fd || saved.wantKeys == 0) return;
  saved.wantKeys = 0;
  tcsetattr(fd, TCSANOW, &saved.settings);
  active_ = true;
}

LineMode::~LineMode() {
  if (!active_) return;
  saved.wantKeys = 1;
  tcsetattr(saved.fd, TCSANOW, &saved.keys);
}

std::optional<unsigned char> readKey(Input &in) {
  KeyMode mode(in.fd());
  return in.get();
}

}  // namespace console
