// SPDX-License-Identifier: GPL-2.0-or-later
#include "ending_signals.h"

#include <sys/signalfd.h>

#include <string>

#include "messages.h"
#include "system_error.h"

namespace cli {

int readEndingSignals(const char *program, const char *lost, sigset_t &ending) {
  sigemptyset(&ending);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int fd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    // Blocked and never read, they could not end the program at all.
    say(program, "cannot read the ending signals (" + fileio::systemError() +
                     "); they end the program at once, " + lost);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  }
  return fd;
}

}  // namespace cli
