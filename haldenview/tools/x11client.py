# SPDX-License-Identifier: GPL-2.0-or-later
"""What a user or a desktop does to Haldenview's windows, for the tests.

Finds a top-level window by its title, closes it the way a window manager
does (WM_DELETE_WINDOW) or asks a running window manager to close it, moves
it, grabs its pixels as a PNG, and presses keys and mouse buttons as a user
would (XTEST). Built on Debian's python3-xlib, with python3-pil for the PNG.
"""
import os
import select
import subprocess
import time
from io import BytesIO

from PIL import Image
from Xlib import X, XK, Xatom, display, error, protocol
from Xlib.protocol import request
from Xlib.ext import xtest


class XError(Exception):
    pass


class _Program:
    """A program started for the tests (its process), stopped on close()."""

    process = None

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Xvfb(_Program):
    """A private virtual X server on a free display; stops on close()."""

    def __init__(self, size="1024x768x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", size],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([pipe], [], [], 30)
                chunk = pipe.read1(16) if ready else b""
                if not chunk:
                    self.close()
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()


class Openbox(_Program):
    """The openbox window manager, as on a desktop, started with env (its
    DISPLAY that of connection); stops on close()."""

    def __init__(self, connection, env, timeout=30.0):
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Up once it names its check window on the root (EWMH).
            connection._wait_for(
                lambda: (connection.property(connection.root, "_NET_SUPPORTING_WM_CHECK")
                         or self.process.poll() is not None) or None,
                "the window manager did not start", timeout, 0.01)
        except XError:
            self.close()
            raise
        if self.process.poll() is not None:
            raise XError("openbox ended at start")


# A window asked about may be gone by the time the server answers (a
# message box closed, a menu let go): it is then skipped, not an error.
_GONE = (error.BadWindow, error.BadDrawable, error.BadMatch)


class Connection:
    """One client connection to a display such as ":99". Windows are X
    window ids (ints), as the tests keep them in sets and compare them."""

    def __init__(self, display_name):
        try:
            self.display = display.Display(display_name)
        except error.DisplayError as failure:
            raise XError(str(failure)) from failure
        self._root = self.display.screen().root
        self.root = self._root.id
        if not self.display.has_extension("XTEST"):
            raise XError("the X server has no XTEST extension")

    def close(self):
        """Ends the connection, also once the server has gone (a test's
        Xvfb stopped before its cleanup runs)."""
        try:
            self.display.close()
        except (error.ConnectionClosedError, OSError):
            pass

    def _window(self, window):
        return self.display.create_resource_object("window", window)

    def atom(self, name):
        return self.display.intern_atom(name)

    def children(self, window):
        return [child.id for child in self._window(window).query_tree().children]

    def property(self, window, name):
        """The property's raw bytes (b"" where the window has none)."""
        value = self._window(window).get_full_property(self.atom(name), X.AnyPropertyType)
        if value is None:
            return b""
        if value.format == 8:
            return value.value if isinstance(value.value, bytes) else value.value.encode()
        return value.value.tobytes()  # an array of 16- or 32-bit items, in the host's order

    def viewable(self, window):
        return self._window(window).get_attributes().map_state == X.IsViewable

    def geometry(self, window):
        """(x, y, width, height): the position in its parent, the size."""
        shape = self._window(window).get_geometry()
        return shape.x, shape.y, shape.width, shape.height

    def on_screen(self, window):
        """(x, y, width, height) of the window's inside on the screen, also
        where a window manager has put it in a frame of its own."""
        place = self._root.translate_coords(self._window(window), 0, 0)
        return place.x, place.y, *self.geometry(window)[2:]

    def title(self, window):
        """The window's title as the window manager would show it."""
        raw = self.property(window, "_NET_WM_NAME") or self.property(window, "WM_NAME")
        return raw.decode(errors="replace")

    def titled(self, window, title):
        """True when the window has that title, under either of its names."""
        wanted = title.encode()
        return wanted in (self.property(window, "_NET_WM_NAME"), self.property(window, "WM_NAME"))

    def _top_level(self, keep):
        """The viewable top-level windows for which keep(window) holds."""
        found = []
        for window in self.children(self.root):
            try:
                if keep(window) and self.viewable(window):
                    found.append(window)
            except _GONE:
                continue
        return found

    def find_window(self, title):
        """The viewable top-level window with that title, or None."""
        found = self._top_level(lambda window: self.titled(window, title))
        return found[0] if found else None

    def wait_for_title(self, start, check=lambda title: True, timeout=30.0):
        """The viewable top-level window whose title starts with start and
        passes check, and that title."""
        def find():
            for window in self._top_level(lambda window: self.title(window).startswith(start)):
                try:
                    title = self.title(window)
                except _GONE:
                    continue
                if title.startswith(start) and check(title):
                    return window, title
            return None

        return self._wait_for(find, f"no window titled {start!r}...", timeout, 0.05)

    def wait_for_window(self, title, timeout=30.0, interval=0.05):
        """The viewable top-level window with that title, looked for every
        interval seconds (0: as soon as it is mapped)."""
        return self._wait_for(lambda: self.find_window(title), f"no window titled {title!r}",
                              timeout, interval)

    @staticmethod
    def _wait_for(find, failure, timeout, interval):
        """What find() gives once it is not None, looked for every interval
        seconds; XError(failure) after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = find()
            if found is not None:
                return found
            time.sleep(interval)
        raise XError(failure)

    def sync(self):
        """A round trip: every request sent before has been carried out."""
        self.display.sync()

    def _client_message(self, window, to, kind, data, mask):
        event = protocol.event.ClientMessage(window=self._window(window), client_type=self.atom(kind),
                                             data=(32, data))
        self._window(to).send_event(event, event_mask=mask)
        self.sync()  # delivered

    def delete_window(self, window):
        """What a window manager sends when the user closes a window."""
        self._client_message(window, window, "WM_PROTOCOLS",
                             [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0], X.NoEventMask)

    def ask_window_manager_to_close(self, window):
        """What a taskbar, a pager or wmctrl -c sends: a request to the window
        manager, which closes the window as its own close button does."""
        # No timestamp; source 2: from a pager or a tool.
        self._client_message(window, self.root, "_NET_CLOSE_WINDOW", [0, 2, 0, 0, 0],
                             X.SubstructureRedirectMask | X.SubstructureNotifyMask)

    def move(self, window, x, y):
        """Moves a top-level window, as a user dragging it (with no window
        manager, the window itself)."""
        self._window(window).configure(x=x, y=y)
        self.sync()

    def destroy_window(self, window):
        """What xdotool's windowclose does: another client destroys the window."""
        self._window(window).destroy()
        self.sync()

    def viewable_windows(self):
        """The top-level windows shown now (a popup menu is one of them)."""
        return set(self._top_level(lambda window: True))

    def shown_titled(self, title):
        """The top-level windows with that title shown now (a dialog and a
        question it asks may share one)."""
        return set(self._top_level(lambda window: self.titled(window, title)))

    def pointer_grabbed(self):
        """True while another client has grabbed the pointer (a popup menu
        does while it is open, and until it lets go after closing)."""
        status = self._root.grab_pointer(False, X.ButtonPressMask, X.GrabModeAsync, X.GrabModeAsync,
                                         X.NONE, X.NONE, X.CurrentTime)
        if status == X.GrabSuccess:  # ours: let go at once
            self.display.ungrab_pointer(X.CurrentTime)
            self.sync()
        return status == X.AlreadyGrabbed

    def set_input_focus(self, window):
        """Gives the window the keyboard, as a window manager does when the
        user clicks it."""
        self.display.set_input_focus(self._window(window), X.RevertToPointerRoot, X.CurrentTime)
        self.sync()

    def focused(self):
        """The window that has the keyboard now."""
        focus = self.display.get_input_focus().focus
        return focus if isinstance(focus, int) else focus.id

    def move_pointer(self, x, y):
        """Moves the pointer to (x, y) on the screen, no button held."""
        xtest.fake_input(self.display, X.MotionNotify, x=x, y=y, root=self._root)
        self.sync()

    def click(self, x, y, button=1):
        """Moves the pointer to (x, y) on the screen and clicks the button
        (1 left, 3 right; 4 and 5 turn the wheel up and down); returns once
        the server has taken the click."""
        xtest.fake_input(self.display, X.MotionNotify, x=x, y=y, root=self._root)
        xtest.fake_input(self.display, X.ButtonPress, button)
        xtest.fake_input(self.display, X.ButtonRelease, button)
        self.sync()

    def drag(self, start, end, button=1):
        """Presses the button at start, moves to end in a few steps and
        lets go there, as a hand drags."""
        xtest.fake_input(self.display, X.MotionNotify, x=start[0], y=start[1], root=self._root)
        xtest.fake_input(self.display, X.ButtonPress, button)
        self.sync()
        steps = 8
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step // steps
            y = start[1] + (end[1] - start[1]) * step // steps
            xtest.fake_input(self.display, X.MotionNotify, x=x, y=y, root=self._root)
            self.sync()
            time.sleep(0.02)
        xtest.fake_input(self.display, X.ButtonRelease, button)
        self.sync()

    def keycode(self, keysym):
        """The key that gives keysym (an X keysym number such as 0x72 for r)."""
        code = self.display.keysym_to_keycode(keysym)
        if not code:
            raise XError(f"no key gives keysym {keysym:#x}")
        return code

    def press_keys(self, *keysyms):
        """Presses the keys in order and lets them go in reverse, as a
        shortcut is typed: press_keys(0xffe3, 0x72) is Ctrl+R. A keysym may
        also be given by its name ("Control_L", "space")."""
        codes = [self.keycode(XK.string_to_keysym(key) if isinstance(key, str) else key)
                 for key in keysyms]
        for code in codes:
            xtest.fake_input(self.display, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.display, X.KeyRelease, code)
        self.sync()

    def clear_clipboard(self):
        """Leaves the CLIPBOARD selection without an owner, as a client that
        took it and went away does: its last owner lets its text go."""
        request.SetSelectionOwner(display=self.display.display, window=X.NONE,
                                  selection=self.atom("CLIPBOARD"), time=X.CurrentTime)
        self.sync()

    def clipboard_text(self, timeout=5.0):
        """The CLIPBOARD selection as UTF-8 text, asked of its owner as a
        paste does, once it has one (a copy made in a program takes effect
        when that program has handled the keys); None when no one takes it
        within timeout seconds or the owner will not give text."""
        clipboard = self.atom("CLIPBOARD")
        deadline = time.monotonic() + timeout
        while self.display.get_selection_owner(clipboard) == X.NONE:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)
        target = self.atom("UTF8_STRING")
        where = self.atom("X11CLIENT_PASTE")
        requestor = self._root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        try:
            requestor.convert_selection(clipboard, target, where, X.CurrentTime)
            self.display.flush()
            while True:
                while self.display.pending_events():
                    event = self.display.next_event()
                    if event.type == X.SelectionNotify and event.requestor.id == requestor.id:
                        if event.property == X.NONE:
                            return None
                        value = requestor.get_full_property(where, X.AnyPropertyType)
                        return bytes(value.value).decode() if value else None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise XError("the clipboard's owner did not answer")
                select.select([self.display.fileno()], [], [], left)
                self.display.pending_events()  # reads what came in
        finally:
            requestor.destroy()
            self.sync()

    def managed_windows(self):
        """The windows a window manager has taken in (its _NET_CLIENT_LIST),
        in the order it took them; none without a window manager."""
        value = self._root.get_full_property(self.atom("_NET_CLIENT_LIST"), Xatom.WINDOW)
        return [int(window) for window in value.value] if value else []

    def wait_until_managed(self, title, timeout=30.0, prefix=False):
        """The window with that title (with prefix, a title that starts
        so), once the window manager has taken it in: from then on it
        answers the requests it is sent."""
        def find():
            for window in self.managed_windows():
                try:
                    if self.title(window).startswith(title) if prefix else self.titled(window, title):
                        return window
                except _GONE:
                    continue
            return None

        return self._wait_for(find, f"no managed window titled {title!r}", timeout, 0.01)

    def image(self, window, area=None):
        """The window's pixels (24-bit TrueColor), or those of the area
        (x, y, width, height) of it, as an RGB picture."""
        left, top, width, height = area or (0, 0, *self.geometry(window)[2:])
        raw = self._window(window).get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF)
        # 32 bits a pixel, blue first, rows padded to the server's unit.
        stride = len(raw.data) // height
        return Image.frombytes("RGB", (width, height), bytes(raw.data), "raw", "BGRX", stride)

    def png(self, window, area=None):
        """As image(), as PNG bytes (the same pixels give the same bytes)."""
        out = BytesIO()
        self.image(window, area).save(out, "PNG")
        return out.getvalue()
