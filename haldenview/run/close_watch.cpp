// SPDX-License-Identifier: GPL-2.0-or-later
#include "close_watch.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QGuiApplication>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace halden {

namespace {

// The top bit of an event's code marks one that another client sent.
constexpr std::uint8_t kSentByAClient = 0x80;

// The atom of that name, which Qt has made already; 0 if there is none.
std::uint32_t existingAtom(xcb_connection_t *connection, std::string_view name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return 0;
  const std::uint32_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

CloseWatch::CloseWatch(QWindow *window, std::function<void()> asked)
    : window_(window), asked_(std::move(asked)) {
  // Only Qt's X11 platform has an XCB connection: the offscreen one answers
  // as X11 too where it draws with GLX, with none.
  const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 != nullptr && x11->connection() != nullptr) {
    protocols_ = existingAtom(x11->connection(), "WM_PROTOCOLS");
    deleteWindow_ = existingAtom(x11->connection(), "WM_DELETE_WINDOW");
  }
}

bool CloseWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
  if (!asked_ || !window_ || window_->handle() == nullptr || eventType != "xcb_generic_event_t") {
    return false;
  }
  const auto *event = static_cast<const xcb_generic_event_t *>(message);
  // With a platform window there, winId() gives its id and makes none.
  const auto ours = static_cast<xcb_window_t>(window_->winId());
  bool asked = false;
  if (event->response_type == XCB_DESTROY_NOTIFY) {  // a sent one proves nothing
    asked = reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window == ours;
  } else if ((event->response_type & ~kSentByAClient) == XCB_CLIENT_MESSAGE && deleteWindow_ != 0) {
    // Passed on as it is when nothing blocks the panel; with a modal window
    // up, Qt would drop it.
    const auto *client = reinterpret_cast<const xcb_client_message_event_t *>(event);
    asked = client->format == 32 && client->window == ours && client->type == protocols_ &&
            client->data.data32[0] == deleteWindow_ && QGuiApplication::modalWindow() != nullptr;
  }
  if (asked) std::exchange(asked_, nullptr)();
  return false;  // Qt sees it too
}

}  // namespace halden
