// SPDX-License-Identifier: GPL-2.0-or-later
// Tells when another X client destroys our window (xdotool's windowclose
// does): Qt takes no notice, and the program would run on with no window to
// close and no word said.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWindow>
#include <functional>

namespace halden {

class WindowGone : public QAbstractNativeEventFilter {
 public:
  // gone runs once, inside the event's handling, when the X window that
  // `window` has at that moment is destroyed. A window Qt destroys itself
  // (closing, ending, making it anew) is not ours by then, so not told.
  WindowGone(QWindow *window, std::function<void()> gone);

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

 private:
  QPointer<QWindow> window_;
  std::function<void()> gone_;
};

}  // namespace halden
