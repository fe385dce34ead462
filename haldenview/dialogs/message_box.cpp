// SPDX-License-Identifier: GPL-2.0-or-later
#include "message_box.h"

#include <QMessageBox>
#include <QString>

#include "text.h"

namespace halden {

void showMessage(const std::string &caption, const std::string &text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok);
  // exec() runs a loop of its own and returns only when OK is pressed or the box is closed.
  box.exec();
}

void showOpeningFailure(const char *call, int status, const std::string &reason) {
  std::string text = formatText("%s returned with error code %d", call, status);
  // The reason, where there is one, follows after a blank line.
  if (!reason.empty()) text += "\n\n" + reason;
  showMessage(formatText("%s error", call), text);
}

}  // namespace halden
