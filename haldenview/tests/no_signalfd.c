// SPDX-License-Identifier: GPL-2.0-or-later
// Loaded before the C library (LD_PRELOAD), signalfd() fails as it does when
// the process has used up its file descriptors (EMFILE), so that a test can
// see what the program does without one.
#include <errno.h>
#include <signal.h>

int signalfd(int fd, const sigset_t *mask, int flags) {
  (void)fd;
  (void)mask;
  (void)flags;
  errno = EMFILE;
  return -1;
}
