// SPDX-License-Identifier: GPL-2.0-or-later
// Tells of the close requests Qt passes over, so that the panel is never
// left running after one: its window destroyed by another X client
// (xdotool's windowclose does that), of which Qt takes no notice, and a
// close (WM_DELETE_WINDOW) that arrives while a modal window blocks the
// panel (the record dialog, or its question whether to replace a file),
// which Qt drops.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWindow>
#include <cstdint>
#include <functional>

namespace halden {

class CloseWatch : public QAbstractNativeEventFilter {
 public:
  // asked runs once, inside the event's handling. A window Qt destroys
  // itself (closing, ending, making it anew) is not ours by then, so not
  // told; a close that Qt passes on is left to it.
  CloseWatch(QWindow *window, std::function<void()> asked);

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

 private:
  QPointer<QWindow> window_;
  std::function<void()> asked_;
  // The X atoms a close is made of; 0 when not on X11.
  std::uint32_t protocols_ = 0;
  std::uint32_t deleteWindow_ = 0;
};

}  // namespace halden
