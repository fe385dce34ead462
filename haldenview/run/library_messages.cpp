// SPDX-License-Identifier: GPL-2.0-or-later
#include "library_messages.h"

#include <QThread>

#include "zebud.h"

namespace halden {

LibraryMessages::LibraryMessages() {
  connect(
      this, &LibraryMessages::told, this,
      [this](const QString &message) {
        last_ = message;
        emit arrived(message);
      },
      Qt::QueuedConnection);
  zebSetMessageHandler(&LibraryMessages::handle, this);
}

LibraryMessages::~LibraryMessages() {
  // Under the library's lock: no call of the handler is under way once it returns.
  zebSetMessageHandler(nullptr, nullptr);
}

void LibraryMessages::handle(const char *message, void *context) {
  zebPrintMessage(message);  // the line a log or a terminal has always had
  auto *self = static_cast<LibraryMessages *>(context);
  if (QThread::currentThread() == self->thread()) self->toldHere_ = QString::fromUtf8(message);
  emit self->told(QString::fromUtf8(message));
}

}  // namespace halden
