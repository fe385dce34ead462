// SPDX-License-Identifier: LGPL-2.1-or-later
// Holding back the signals that end a program while a file is being saved.
#pragma once

#include <signal.h>

namespace fileio {

// For as long as one lives, SIGINT, SIGTERM and SIGHUP wait, whichever thread
// of the process they are sent to; once the last one ends they are sent
// again, so the program ends, or its own handler runs, after the file is
// whole and no temporary file is left. A write past the file-size limit fails
// with EFBIG instead of raising SIGXFSZ, which would kill the process.
//
// A signal mask holds back a signal in one thread only: a signal sent to the
// process goes to any thread that does not block it. So while any save is
// under way, each of the three whose action is not "ignore" is caught by a
// handler that only notes it, and the program's action (the default, or its
// own handler) is put back afterwards. A program that blocks them in every
// thread and reads them from a signalfd keeps getting them there.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

 private:
  sigset_t previous_{};  // this thread's mask
  bool fileSizePendingBefore_ = false;
};

}  // namespace fileio
