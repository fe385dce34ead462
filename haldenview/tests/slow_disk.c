// SPDX-License-Identifier: GPL-2.0-or-later
// A slow disk, for a program started with this library preloaded
// (LD_PRELOAD): write(2) to a file under the folder SLOW_DISK_DIR blocks as
// it does on a disk that cannot keep up. While the file SLOW_DISK_STALL
// exists the disk takes nothing (a USB stick busy flushing, an NFS server
// away: the write waits); after that it takes SLOW_DISK_BYTES_PER_SECOND, each
// write returning only once the disk could have taken its bytes. Other
// writes (pipes, sockets, other files) are left alone. A test learns that a
// write is being held by the stall from the file SLOW_DISK_HELD, made then.
// While the file SLOW_DISK_FULL exists the disk is full: a write, once the
// stall lets it through, takes nothing and fails with ENOSPC, as write(2)
// does on a device with no room left. Built into a test program instead of
// preloaded, it holds that program's own writes the same way.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_for(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Whether fd is a regular file under SLOW_DISK_DIR.
static int on_slow_disk(int fd) {
  const char *dir = getenv("SLOW_DISK_DIR");
  struct stat st;
  if (dir == NULL || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(dir);
  return strncmp(path, dir, length) == 0 && path[length] == '/';
}

// When the disk is free to take more, on CLOCK_MONOTONIC.
static double disk_free_at;

ssize_t write(int fd, const void *buffer, size_t count) {
  if (on_slow_disk(fd)) {
    const int saved = errno;
    const char *stall = getenv("SLOW_DISK_STALL");
    struct stat st;
    if (stall != NULL && stat(stall, &st) == 0) {
      const char *held = getenv("SLOW_DISK_HELD");
      const int note =
          held != NULL ? open(held, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
      if (note >= 0) close(note);
      while (stat(stall, &st) == 0) pause_for(0.01);
    }
    const char *rate = getenv("SLOW_DISK_BYTES_PER_SECOND");
    const double bytes_per_second = rate != NULL ? strtod(rate, NULL) : 0;
    if (bytes_per_second > 0) {
      const double start = now() > disk_free_at ? now() : disk_free_at;
      disk_free_at = start + (double)count / bytes_per_second;
      const double left = disk_free_at - now();
      if (left > 0) pause_for(left);
    }
    const char *full = getenv("SLOW_DISK_FULL");
    if (full != NULL && stat(full, &st) == 0) {
      errno = ENOSPC;
      return -1;
    }
    errno = saved;
  }
  return syscall(SYS_write, fd, buffer, count);
}
