// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview's own command line, read before Qt starts. Qt is handed only the
// program's name, so its options (-geometry, -qwindowtitle, -reverse, ...)
// cannot move, retitle or mirror the panel; QT_QPA_PLATFORM still chooses
// the platform.
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>
#include <span>
#include <string>

#include "record_choice.h"

namespace halden {

struct Options {
  bool help = false;     // --help: the usage on standard output, then end
  bool version = false;  // --version: one line, then end
  std::string record;    // --record FILE: record to FILE from the start
  // --record-channels LIST and --record-every N: what --record and the
  // record dialog keep.
  RecordChoice recordChoice;
  bool chart = false;  // --chart: open the chart at start-up
  // --rate N: stream from the board's own clock at N scans a second.
  std::optional<double> rate;
};

// Reads the arguments after the program's name. An argument it does not know
// gives nullopt and says why in error.
std::optional<Options> parseCommandLine(std::span<char *const> args, std::string &error);

std::string usageText();

// A message handler for the making of the application object: when no
// window system can be opened, Qt's fatal message ends the program with
// status 1 and one line, "Haldenview: cannot open the display ...", instead
// of Qt's screenful. The platform's own warnings about it are held back.
void endWithoutDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message);

}  // namespace halden
