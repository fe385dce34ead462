# SPDX-License-Identifier: GPL-2.0-or-later
"""A few X11 requests over the raw protocol (Python standard library only).

Enough to find a top-level window by its title, ask it to close the way a
window manager does (WM_DELETE_WINDOW) or ask a running window manager to
close it, move it, grab its pixels as a PNG, and press keys and mouse
buttons as a user would (the XTEST extension). Used to run Haldenview under
Xvfb without extra X tools.
"""
import os
import select
import socket
import struct
import subprocess
import time
import zlib


class XError(Exception):
    pass


class Xvfb:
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

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Connection:
    """One client connection to a local display such as ":99"."""

    def __init__(self, display):
        number = display.split(":")[1].split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        status, _, _, _, length = struct.unpack("<BBHHH", self._read(8))
        data = self._read(length * 4)
        if status != 1:
            raise XError("connection refused: " + data.decode(errors="replace"))
        vendor_length = struct.unpack_from("<H", data, 16)[0]
        formats = data[21]
        screen = 32 + (vendor_length + 3) // 4 * 4 + 8 * formats
        self.root = struct.unpack_from("<I", data, screen)[0]
        self.min_keycode, self.max_keycode = data[26], data[27]
        self._atoms = {}
        self._xtest = None
        self._keycodes = None

    def close(self):
        self.sock.close()

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise XError("connection closed")
            out += chunk
        return out

    def _request(self, data, reply=True):
        self.sock.sendall(data)
        if not reply:
            return None
        while True:
            head = self._read(32)
            if head[0] == 1:
                extra = struct.unpack_from("<I", head, 4)[0] * 4
                return head + self._read(extra)
            if head[0] == 0:
                raise XError(f"X error {head[1]} on request {head[10]}")
            # an event we did not ask for: skip it

    def atom(self, name):
        if name not in self._atoms:
            raw = name.encode()
            pad = (4 - len(raw) % 4) % 4
            reply = self._request(struct.pack("<BBHHxx", 16, 0, 2 + (len(raw) + pad) // 4, len(raw))
                                  + raw + b"\0" * pad)
            self._atoms[name] = struct.unpack_from("<I", reply, 8)[0]
        return self._atoms[name]

    def children(self, window):
        reply = self._request(struct.pack("<BxHI", 15, 2, window))
        count = struct.unpack_from("<H", reply, 16)[0]
        return list(struct.unpack_from(f"<{count}I", reply, 32))

    def property(self, window, name):
        reply = self._request(struct.pack("<BBHIIIII", 20, 0, 6, window, self.atom(name), 0, 0, 4096))
        length = struct.unpack_from("<I", reply, 16)[0]
        unit = max(reply[1] // 8, 1)
        return reply[32:32 + length * unit]

    def viewable(self, window):
        reply = self._request(struct.pack("<BxHI", 3, 2, window))
        return reply[26] == 2

    def geometry(self, window):
        reply = self._request(struct.pack("<BxHI", 14, 2, window))
        return struct.unpack_from("<hhHH", reply, 12)

    def find_window(self, title):
        """The viewable top-level window with that title, or None."""
        for window in self.children(self.root):
            try:
                if self.titled(window, title) and self.viewable(window):
                    return window
            except XError:
                continue  # destroyed since the list was made (a closed message box)
        return None

    def titled(self, window, title):
        """True when the window has that title, under either of its names."""
        wanted = title.encode()
        return wanted in (self.property(window, "_NET_WM_NAME"), self.property(window, "WM_NAME"))

    def title(self, window):
        """The window's title as the window manager would show it."""
        return (self.property(window, "_NET_WM_NAME") or self.property(window, "WM_NAME")).decode(
            errors="replace")

    def wait_for_title(self, start, check=lambda title: True, timeout=30.0):
        """The viewable top-level window whose title starts with start and
        passes check, and that title."""
        def find():
            for window in self.children(self.root):
                title = self.title(window)
                if title.startswith(start) and check(title) and self.viewable(window):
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

    def delete_window(self, window):
        """What a window manager sends when the user closes a window."""
        data = struct.pack("<IIIII", self.atom("WM_DELETE_WINDOW"), 0, 0, 0, 0)
        event = struct.pack("<BBHII", 33, 32, 0, window, self.atom("WM_PROTOCOLS")) + data
        self._request(struct.pack("<BBHII", 25, 0, 11, window, 0) + event, reply=False)
        self.children(self.root)  # a round trip: the event has been delivered

    def move(self, window, x, y):
        """Moves a top-level window, as a user dragging it (with no window
        manager, the window itself)."""
        self._request(struct.pack("<BxHIHxxii", 12, 5, window, 0x3, x, y), reply=False)
        self.children(self.root)  # a round trip: the move has been made

    def sync(self):
        """A round trip: every request sent before has been carried out."""
        self._request(struct.pack("<BxH", 43, 1))  # GetInputFocus

    def viewable_windows(self):
        """The top-level windows shown now (a popup menu is one of them)."""
        shown = set()
        for window in self.children(self.root):
            try:
                if self.viewable(window):
                    shown.add(window)
            except XError:
                continue  # destroyed since the list was made
        return shown

    def shown_titled(self, title):
        """The top-level windows with that title shown now (a dialog and a
        question it asks may share one)."""
        shown = set()
        for window in self.viewable_windows():
            try:
                if self.titled(window, title):
                    shown.add(window)
            except XError:
                continue  # destroyed since the list was made
        return shown

    def pointer_grabbed(self):
        """True while another client has grabbed the pointer (a popup menu
        does while it is open, and until it lets go after closing)."""
        reply = self._request(struct.pack("<BBHIHBBIII", 26, 0, 6, self.root, 0, 1, 1, 0, 0, 0))
        if reply[1] == 0:  # ours: let go at once
            self._request(struct.pack("<BxHI", 27, 2, 0), reply=False)
        return reply[1] == 1  # AlreadyGrabbed

    def set_input_focus(self, window):
        """Gives the window the keyboard, as a window manager does when the
        user clicks it."""
        self._request(struct.pack("<BBHII", 42, 1, 3, window, 0), reply=False)  # revert to PointerRoot
        self.sync()

    def _fake(self, kind, detail, x=0, y=0):
        if self._xtest is None:
            name = b"XTEST"
            pad = (4 - len(name) % 4) % 4
            reply = self._request(struct.pack("<BxHHxx", 98, 2 + (len(name) + pad) // 4, len(name))
                                  + name + b"\0" * pad)
            if not reply[8]:
                raise XError("the X server has no XTEST extension")
            self._xtest = reply[9]
        self._request(struct.pack("<BBHBBxxIIxxxxxxxxhhxxxxxxxB", self._xtest, 2, 9, kind, detail, 0,
                                  self.root if kind == 6 else 0, x, y, 0), reply=False)

    def move_pointer(self, x, y):
        """Moves the pointer to (x, y) on the screen, no button held."""
        self._fake(6, 0, x, y)  # MotionNotify, absolute
        self.sync()

    def click(self, x, y, button=1):
        """Moves the pointer to (x, y) on the screen and clicks the button
        (1 left, 3 right); returns once the server has taken the click."""
        self._fake(6, 0, x, y)  # MotionNotify, absolute
        self._fake(4, button)   # ButtonPress
        self._fake(5, button)   # ButtonRelease
        self.sync()

    def keycode(self, keysym):
        """The key that gives keysym (an X keysym number such as 0x72 for r)."""
        if self._keycodes is None:
            count = self.max_keycode - self.min_keycode + 1
            reply = self._request(struct.pack("<BxHBBxx", 101, 2, self.min_keycode, count))
            per = reply[1]
            syms = struct.unpack_from(f"<{count * per}I", reply, 32)
            self._keycodes = {}
            for index in range(count * per):
                self._keycodes.setdefault(syms[index], self.min_keycode + index // per)
        return self._keycodes[keysym]

    def press_keys(self, *keysyms):
        """Presses the keys in order and lets them go in reverse, as a
        shortcut is typed: press_keys(0xffe3, 0x72) is Ctrl+R."""
        codes = [self.keycode(keysym) for keysym in keysyms]
        for code in codes:
            self._fake(2, code)  # KeyPress
        for code in reversed(codes):
            self._fake(3, code)  # KeyRelease
        self.sync()

    def managed_windows(self):
        """The windows a window manager has taken in (its _NET_CLIENT_LIST),
        in the order it took them; none without a window manager."""
        raw = self.property(self.root, "_NET_CLIENT_LIST")
        return list(struct.unpack(f"<{len(raw) // 4}I", raw))

    def wait_until_managed(self, title, timeout=30.0):
        """The window with that title, once the window manager has taken it
        in: from then on it answers the requests it is sent."""
        def find():
            for window in self.managed_windows():
                try:
                    if self.titled(window, title):
                        return window
                except XError:
                    continue  # gone since the list was read
            return None

        return self._wait_for(find, f"no managed window titled {title!r}", timeout, 0.01)

    def ask_window_manager_to_close(self, window):
        """What a taskbar, a pager or wmctrl -c sends: a request to the window
        manager, which closes the window as its own close button does."""
        data = struct.pack("<IIIII", 0, 2, 0, 0, 0)  # no timestamp; from a pager or a tool
        event = struct.pack("<BBHII", 33, 32, 0, window, self.atom("_NET_CLOSE_WINDOW")) + data
        mask = 0x180000  # SubstructureNotify | SubstructureRedirect: the window manager's
        self._request(struct.pack("<BBHII", 25, 0, 11, self.root, mask) + event, reply=False)
        self.sync()

    def destroy_window(self, window):
        """What xdotool's windowclose does: another client destroys the window."""
        self._request(struct.pack("<BxHI", 4, 2, window), reply=False)
        self.sync()  # the window is gone

    def png(self, window, area=None):
        """The window's pixels (24-bit TrueColor), or those of the area
        (x, y, width, height) of it, as PNG bytes."""
        left, top, width, height = area or (0, 0, *self.geometry(window)[2:])
        reply = self._request(struct.pack("<BBHIhhHHI", 73, 2, 5, window, left, top, width, height,
                                          0xFFFFFFFF))
        pixels = reply[32:]
        stride = len(pixels) // height
        rows = bytearray()
        for y in range(height):
            line = pixels[y * stride:y * stride + width * 4]
            rows.append(0)
            for x in range(0, width * 4, 4):
                rows += bytes((line[x + 2], line[x + 1], line[x]))  # BGRX to RGB

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        return (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
