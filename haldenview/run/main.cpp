// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview: the live panel of the Halden data-acquisition board.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <optional>

#include "boardtools_version.h"
#include "command_line.h"
#include "ending_signals.h"
#include "monitor.h"
#include "program_error.h"
#include "standard_options.h"

int main(int argc, char *argv[]) {
  std::string error;
  const auto options = halden::parseCommandLine({argv + 1, argv + argc}, error);
  if (!options) {
    halden::tellError(error);
    std::fputs("Try 'Haldenview --help' for more information.\n", stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(halden::usageText().c_str(), stdout);
  } else if (options->version) {
    cli::printVersion(stdout, "Haldenview", HALDENVIEW_PACKAGE);
  }
  if (options->help || options->version) return cli::outputComplete("Haldenview") ? 0 : 1;

  // A file-size limit (ulimit -f, LimitFSIZE=) makes a write past it fail
  // with EFBIG, which stops a recording (or the library's trace) with its
  // reason, as a full disk does, instead of SIGXFSZ ending the program unseen
  // with a line cut short.
  std::signal(SIGXFSZ, SIG_IGN);

  // SIGINT, SIGTERM and SIGHUP still end the program as they always did, but
  // a recording is finished first, so that its file ends with every scan
  // taken and a whole line, and the board's pending writes are saved; a
  // second one meanwhile ends it at once (a disk that takes nothing would
  // hold the first for good). They are read from a signalfd between the
  // loop's passes; blocked here, before Qt starts its threads, none of
  // those takes them either.
  sigset_t ending;
  const int endingFd = cli::readEndingSignals("Haldenview", "a recording unfinished", ending);

  // Qt sees the program's name alone; no display ends the program here,
  // before the scaling file is read or the library opened.
  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};
  qInstallMessageHandler(halden::endWithoutDisplay);
  QApplication app(qtArgc, qtArgv);
  qInstallMessageHandler(nullptr);
  QGuiApplication::setDesktopFileName(QStringLiteral("haldenview"));  // its menu entry and icon

  halden::MonitorState state;
  halden::Monitor monitor(state);
  std::optional<QSocketNotifier> endingNotifier;
  if (endingFd >= 0) {
    monitor.setEndingSignals(ending);
    endingNotifier.emplace(endingFd, QSocketNotifier::Read);
    QObject::connect(&*endingNotifier, &QSocketNotifier::activated, &monitor, [&] {
      signalfd_siginfo info{};
      if (::read(endingFd, &info, sizeof info) != sizeof info) return;
      monitor.settleBeforeEnding();
      const int signal = static_cast<int>(info.ssi_signo);
      std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
      std::raise(signal);
    });
  }
  monitor.startUp();
  // Before the recording, which then times its scans by the stream. A rate
  // the board refuses is told, and the panel scans as without one. The
  // recording's first file is slow (at 250,000 scans/s under emulation the
  // device's buffer overran during it): its costs are paid before the
  // device's clock starts.
  if (options->rate) {
    if (!options->record.empty()) {
      monitor.recordingSession()->warmUp(options->record, options->recordChoice, *options->rate);
    }
    monitor.startStreaming(*options->rate);
  }
  if (options->chart) monitor.chartKeeper()->open();
  monitor.panelMenu()->setRecordChoice(options->recordChoice);
  if (!options->record.empty()) {
    std::string why;
    if (!monitor.recordingSession()->start(options->record, options->recordChoice, why)) {
      // The panel runs on and its title says why; the line is for a log.
      halden::tellError(why);
    }
  }
  return monitor.run();
}
