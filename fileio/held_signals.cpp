// SPDX-License-Identifier: LGPL-2.1-or-later
#include "held_signals.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <mutex>

namespace fileio {
namespace {

constexpr std::array<int, 3> kEnding{SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

// What the handler shares with the saves: whether a save is under way, and
// which signals came meanwhile. Only lock-free atomics, as a handler may use.
std::atomic<bool> holding{false};
std::array<std::atomic<bool>, kEnding.size()> noted{};

// The saves under way and the actions they took over, changed under the mutex.
struct Hold {
  std::mutex mutex;
  int saves = 0;
  std::array<struct sigaction, kEnding.size()> programs{};  // the program's own actions
  std::array<bool, kEnding.size()> taken{};                 // ours is in place of it
};

Hold &hold() {
  static Hold state;
  return state;
}

void sendAgain(int signal) {
  ::kill(::getpid(), signal);  // to the process: any thread that takes it
}

extern "C" void note(int signal) {
  const int err = errno;
  for (size_t i = 0; i < kEnding.size(); ++i) {
    if (kEnding[i] != signal) continue;
    noted[i].store(true);
    // The last save ended while this handler was on its way: it will not
    // see the note, so the signal goes out again from here (once: whoever
    // takes the note back sends it).
    if (!holding.load() && noted[i].exchange(false)) sendAgain(signal);
  }
  errno = err;
}

bool ignored(const struct sigaction &action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool ours(const struct sigaction &action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == note;
}

void takeOver() {
  Hold &state = hold();
  std::lock_guard lock(state.mutex);
  if (state.saves++ > 0) return;
  holding.store(true);
  struct sigaction noting {};
  noting.sa_handler = note;
  ::sigemptyset(&noting.sa_mask);
  noting.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kEnding.size(); ++i) {
    state.taken[i] = ::sigaction(kEnding[i], &noting, &state.programs[i]) == 0;
    if (state.taken[i] && ignored(state.programs[i])) {
      // Ignored it stays: put back at once (a signal noted meanwhile is
      // sent again, and ignored then).
      ::sigaction(kEnding[i], &state.programs[i], nullptr);
      state.taken[i] = false;
    }
  }
}

void giveBack() {
  Hold &state = hold();
  std::lock_guard lock(state.mutex);
  if (--state.saves > 0) return;
  for (size_t i = 0; i < kEnding.size(); ++i) {
    if (!state.taken[i]) continue;
    struct sigaction meanwhile {};
    if (::sigaction(kEnding[i], &state.programs[i], &meanwhile) == 0 && !ours(meanwhile)) {
      ::sigaction(kEnding[i], &meanwhile, nullptr);  // the program set its own meanwhile: it stays
    }
  }
  holding.store(false);
  for (size_t i = 0; i < kEnding.size(); ++i) {
    if (noted[i].exchange(false)) sendAgain(kEnding[i]);
  }
}

}  // namespace

HeldSignals::HeldSignals() {
  // This thread blocks them too, so that the handler never interrupts the
  // save itself; SIGXFSZ is raised in the writing thread alone.
  sigset_t held;
  ::sigemptyset(&held);
  for (int signal : kEnding) ::sigaddset(&held, signal);
  ::sigaddset(&held, SIGXFSZ);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  sigset_t pending;
  ::sigpending(&pending);
  fileSizePendingBefore_ = ::sigismember(&pending, SIGXFSZ) == 1;
  takeOver();
}

HeldSignals::~HeldSignals() {
  const int err = errno;
  giveBack();
  sigset_t pending;
  ::sigpending(&pending);
  if (::sigismember(&pending, SIGXFSZ) == 1 && !fileSizePendingBefore_) {
    // A write past the limit raised it: the write's EFBIG has told.
    sigset_t fileSize;
    ::sigemptyset(&fileSize);
    ::sigaddset(&fileSize, SIGXFSZ);
    const struct timespec now {};
    ::sigtimedwait(&fileSize, nullptr, &now);
  }
  // Signals noted meanwhile, and any still pending for this thread, now
  // meet the program's own actions.
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = err;
}

}  // namespace fileio
