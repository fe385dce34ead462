// SPDX-License-Identifier: GPL-2.0-or-later
// Haldenview: the live panel of the Halden data-acquisition board.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "monitor.h"

namespace {

// Without a window system there is no panel to show: the program ends with
// status 0 before it reads its scaling file or opens the board.
void EndWithoutWindowSystem(QtMsgType type, const QMessageLogContext &context,
                            const QString &message) {
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  if (type == QtFatalMsg) std::_Exit(0);
}

}  // namespace

int main(int argc, char *argv[]) {
  qInstallMessageHandler(EndWithoutWindowSystem);
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);
  QGuiApplication::setDesktopFileName(QStringLiteral("haldenview"));  // its menu entry and icon

  halden::MonitorState state;
  halden::Monitor monitor(state);
  monitor.startUp();
  return monitor.run();
}
