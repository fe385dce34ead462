// SPDX-License-Identifier: GPL-2.0-or-later
#include "window_gone.h"

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <utility>

namespace halden {

namespace {

// The X11 protocol's DestroyNotify event: code 17 in the first byte (whose
// top bit marks an event sent by a client), the destroyed window in bytes 8
// to 11, in this machine's byte order as the connection is.
constexpr std::uint8_t kDestroyNotify = 17;
constexpr std::size_t kWindowAt = 8;

}  // namespace

WindowGone::WindowGone(QWindow *window, std::function<void()> gone)
    : window_(window), gone_(std::move(gone)) {}

bool WindowGone::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
  if (!gone_ || !window_ || window_->handle() == nullptr || eventType != "xcb_generic_event_t") {
    return false;
  }
  const auto *bytes = static_cast<const unsigned char *>(message);
  if (bytes[0] != kDestroyNotify) return false;  // a sent one proves nothing
  std::uint32_t destroyed = 0;
  std::memcpy(&destroyed, bytes + kWindowAt, sizeof destroyed);
  // With a platform window there, winId() gives its id and makes none.
  if (destroyed != window_->winId()) return false;
  std::exchange(gone_, nullptr)();
  return false;  // Qt sees it too
}

}  // namespace halden
