// SPDX-License-Identifier: GPL-2.0-or-later
// The driver library's messages ("cannot save a board change", a comedi
// device that went away), which it tells only on standard error unless a
// program takes them. A panel started from the desktop menu has nobody
// reading its standard error: while a LibraryMessages lives, each message
// still goes there and also reaches the GUI thread for the panel's status
// line. The library calls its handler on the thread whose call has the
// message (the loop's or the board writer's), while it holds its lock: the
// handler only writes the usual line and queues a copy of the text.
#pragma once

#include <QObject>
#include <QString>
#include <utility>

namespace halden {

class LibraryMessages : public QObject {
  Q_OBJECT
 public:
  // Takes the library's messages from here on; one at a time.
  LibraryMessages();
  // Standard error alone again.
  ~LibraryMessages() override;
  LibraryMessages(const LibraryMessages &) = delete;
  LibraryMessages &operator=(const LibraryMessages &) = delete;

  // The newest message that has reached the GUI thread ("" before any).
  const QString &last() const { return last_; }
  // The newest message of a call the GUI thread made itself since the last
  // take, at once: a failing call's reason, before the queued copy arrives.
  QString takeToldHere() { return std::exchange(toldHere_, QString()); }

 signals:
  // From the thread whose library call had the message; taken in on the
  // GUI thread through a queued connection.
  void told(const QString &message);
  // On the GUI thread, each message in turn, once last() holds it.
  void arrived(const QString &message);

 private:
  static void handle(const char *message, void *context);

  QString last_;
  QString toldHere_;  // written and read on the GUI thread alone
};

}  // namespace halden
