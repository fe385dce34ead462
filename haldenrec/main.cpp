// SPDX-License-Identifier: GPL-2.0-or-later
// haldenrec: the Halden board's A/D channels recorded on the board's own
// clock, without a display, for unattended logging.
#include <csignal>
#include <cstdio>

#include "boardtools_version.h"
#include "ending_signals.h"
#include "messages.h"
#include "options.h"
#include "recording_run.h"
#include "standard_options.h"

int main(int argc, char *argv[]) {
  std::string why;
  const auto options = haldenrec::parseOptions({argv + 1, argv + argc}, why);
  if (!options) {
    cli::sayUnusable("haldenrec", why);
    return haldenrec::kUnusable;
  }
  if (options->help || options->version) {
    if (options->version) cli::printVersion(stdout, "haldenrec", HALDENVIEW_PACKAGE);
    if (options->help) std::fputs(haldenrec::usageText().c_str(), stdout);
    return cli::outputComplete("haldenrec") ? haldenrec::kEnded : haldenrec::kFailed;
  }
  // A file-size limit (ulimit -f, LimitFSIZE=) fails the write past it with
  // EFBIG, which ends the run with the file whole, as a full disk does,
  // instead of SIGXFSZ killing the program with the file unclosed.
  std::signal(SIGXFSZ, SIG_IGN);
  // Read between the stream's reads, the ending signals close the file whole
  // first; a logger's service is stopped with SIGTERM.
  sigset_t ending;
  const int endingFd = cli::readEndingSignals("haldenrec", "the file unclosed", ending);
  return haldenrec::runRecording(*options, endingFd);
}
