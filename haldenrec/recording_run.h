// SPDX-License-Identifier: GPL-2.0-or-later
// One run of haldenrec: the board opened as Haldenview opens it, a stream on
// its own clock, every scan into the file, a gap written for each overrun
// and the stream started again, and the events told on standard error.
#pragma once

#include "options.h"

namespace haldenrec {

// The exit statuses.
inline constexpr int kEnded = 0;     // the run ended as asked (its time, a signal)
inline constexpr int kFailed = 1;    // a failure during the run; the file whole up to it
inline constexpr int kUnusable = 2;  // a command line that cannot be used

// Runs the recording the options ask for and returns the exit status.
// `endingFd` is a non-blocking signalfd of SIGINT, SIGTERM and SIGHUP (or -1):
// one arriving ends the run as its time would, the file whole.
int runRecording(const Options &options, int endingFd);

}  // namespace haldenrec
