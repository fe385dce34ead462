// SPDX-License-Identifier: GPL-2.0-or-later
// SIGINT, SIGTERM and SIGHUP read by the program between its steps, so that
// what it writes is finished before it ends.
#pragma once

#include <signal.h>

namespace cli {

// Blocks the three in the calling thread (call it before any other thread
// starts, so every thread inherits the mask) and returns a non-blocking
// signalfd that reads them. Where there is none, says on standard error
// that they end `program` at once, `lost`, puts them back and returns -1.
// `ending` receives the set.
int readEndingSignals(const char *program, const char *lost, sigset_t &ending);

}  // namespace cli
