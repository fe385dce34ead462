# SPDX-License-Identifier: GPL-2.0-or-later
"""The chart window as a user meets it: the real program on a private X
server with a 1280 x 1024 screen and no window manager."""
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

from harness import BIN, SimTestCase, daq_board

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
CHART = "Halden Monitor chart"
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
SCREEN = (1280, 1024)


def inside(geometry):
    x, y, width, height = geometry
    return x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1]


AXIS = (64, 64, 64)
FAILED_MARK = (224, 0, 0)
FRAME_GAP = 3  # between the plot's frame and the plot


def pixels(png):
    """Rows of (r, g, b) from the PNG x11client makes (8-bit RGB, filter 0)."""
    width, height = struct.unpack(">II", png[16:24])
    data = zlib.decompress(png[png.index(b"IDAT") + 4:png.index(b"IEND") - 8])
    stride = 1 + 3 * width
    return [[tuple(data[y * stride + 1 + 3 * x:y * stride + 4 + 3 * x]) for x in range(width)]
            for y in range(height)]


def plot_of(rows):
    """The plot inside the chart's frame: its top row and its columns, from
    the frame's top line (the longest run of the axis colour)."""
    best = (0, 0, 0, 0)
    for y, row in enumerate(rows):
        x = 0
        while x < len(row):
            if row[x] != AXIS:
                x += 1
                continue
            end = x
            while end < len(row) and row[end] == AXIS:
                end += 1
            if end - x > best[0]:
                best = (end - x, y, x, end)
            x = end
    _, y, left, end = best
    return y + 1 + FRAME_GAP, range(left + 1 + FRAME_GAP, end - 1 - FRAME_GAP)


def held_picture(x, window, deadline):
    """The window's picture once two taken a frame or more apart agree (or
    the last one at the deadline)."""
    held = x.png(window)
    while True:
        time.sleep(0.1)
        again = x.png(window)
        if again == held or time.monotonic() > deadline:
            return again
        held = again


def recorded(path):
    """The recording's scan times and its gaps (time, failed scans), in seconds."""
    try:
        text = path.read_text(errors="replace")
    except FileNotFoundError:
        return [], []
    scans, gaps = [], []
    for line in text.split("\n")[:-1]:
        if line[:1].isdigit():
            scans.append(float(line.split(",")[1]))
        elif line.startswith("# gap: "):
            words = line.split()
            gaps.append((float(words[5]), int(words[2])))
    return scans, gaps


def last_scan(path):
    """The scan number of the recording's last whole line, -1 before any."""
    try:
        text = path.read_text(errors="replace")
    except FileNotFoundError:
        return -1
    lines = [line for line in text.split("\n")[:-1] if line and line[0].isdigit()]
    return int(lines[-1].split(",")[0]) if lines else -1


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class Chart(SimTestCase):
    def run_once(self, xvfb, then, ending=None, args=()):
        """Starts Haldenview --chart, calls then(connection, panel, chart)
        once both windows are up, closes the panel (or sends the ending
        signal) and returns what then returned."""
        env = self.env(DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview"), "--chart", *args], cwd=self.dir, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        x = x11client.Connection(xvfb.display)
        self.addCleanup(x.close)
        panel, _ = x.wait_for_title(TITLE)  # its title goes on to tell of a recording
        chart = x.wait_for_window(CHART)
        result = then(x, panel, chart)
        if ending:
            program.send_signal(ending)
        else:
            x.delete_window(panel)
        _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, -ending if ending else 0, err.decode(errors="replace"))
        return result

    def test_the_chart_opens_inside_the_screen_beside_the_panel_then_where_it_was_left(self):
        self.write_sim([daq_board()])
        with x11client.Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24") as xvfb:
            def first(x, panel, chart):
                placed = x.geometry(chart)
                x.move(chart, 300, 420)
                return placed, x.geometry(panel)

            placed, panel = self.run_once(xvfb, first)
            self.assertTrue(inside(placed), placed)
            self.assertFalse(overlap(placed, panel), (placed, panel))
            # Kept in the user's folder for Haldenview, under its own name.
            kept = self.dir / "config" / "haldenview" / "haldenview.conf"
            self.assertIn("position=@Point(300 420)", kept.read_text())
            self.assertFalse((self.dir / "config" / "QtProject.conf").exists())

            again = self.run_once(xvfb, lambda x, panel, chart: x.geometry(chart))
            self.assertEqual(again, (300, 420, placed[2], placed[3]))

    def test_a_place_is_kept_also_when_a_signal_ends_the_program(self):
        self.write_sim([daq_board()])
        kept = self.dir / "config" / "haldenview" / "haldenview.conf"
        with x11client.Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24") as xvfb:
            for ending in (signal.SIGTERM, signal.SIGHUP):
                with self.subTest(ending.name):
                    kept.unlink(missing_ok=True)
                    # Where it opened: a move would race the signal, which
                    # comes by another way than the window system's events.
                    x, y, _, _ = self.run_once(xvfb, lambda x, panel, chart: x.geometry(chart),
                                               ending)
                    self.assertIn("position=@Point(%d %d)" % (x, y), kept.read_text())

    def keep_place(self, span):
        """The chart's place and span as a last run would have left them."""
        folder = self.dir / "config" / "haldenview"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "haldenview.conf").write_text(
            "[chart]\nposition=@Point(0 430)\nsize=@Size(760 460)\nspan=%d\n" % span)

    def test_every_failed_scan_shows_as_a_marked_column(self):
        # One scan in 50 failing at the board's own pace, a few thousand scans
        # a second: the 1 s span holds some dozens of failures, each in a
        # pixel column of its own, every one of them marked along the plot's
        # top, as many as the recording's gap lines count in that second.
        self.write_sim([daq_board(ad_fail_every=50)], clock="real")
        self.keep_place(1)
        record = self.dir / "run.csv"
        with x11client.Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24") as xvfb:
            def look(x, panel, chart):
                x.set_input_focus(chart)
                deadline = time.monotonic() + 30
                while recorded(record)[0][-1:] < [3.0] and time.monotonic() < deadline:
                    time.sleep(0.1)
                # The chart is held a moment after the newest scan read
                # here: the second before it is the one it shows.
                scans, gaps = recorded(record)
                end = scans[-1]
                x.press_keys(0x20)  # Space
                rows = pixels(held_picture(x, chart, deadline))
                top, columns = plot_of(rows)
                marked = sum(1 for c in columns if rows[top][c] == FAILED_MARK)
                failed = sum(count for at, count in gaps if end - 1 <= at <= end)
                return marked, failed, len(columns)

            marked, failed, columns = self.run_once(xvfb, look, args=("--record", str(record)))
            self.assertGreater(columns, 600)
            self.assertGreater(failed, 20)
            self.assertLess(failed, columns / 2)  # a column of its own for each
            self.assertLessEqual(abs(marked - failed), 3 + failed // 10, (marked, failed))

    def test_held_the_chart_stays_still_while_the_recording_goes_on(self):
        self.write_sim([daq_board()], clock="real")
        self.keep_place(1)
        record = self.dir / "run.csv"
        with x11client.Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24") as xvfb:
            def hold(x, panel, chart):
                x.wait_for_title(TITLE, lambda title: "run.csv" in title)
                x.set_input_focus(chart)
                before = x.png(chart)
                x.press_keys(0x20)  # Space
                deadline = time.monotonic() + 10
                held = held_picture(x, chart, deadline)
                scans = last_scan(record)
                while last_scan(record) < scans + 2000 and time.monotonic() < deadline + 10:
                    time.sleep(0.1)
                still = x.png(chart)
                grown = last_scan(record) - scans
                x.press_keys(0x20)  # goes on
                deadline = time.monotonic() + 10
                while x.png(chart) == still and time.monotonic() < deadline:
                    time.sleep(0.1)
                return before != held, held == still, grown, x.png(chart) != still

            moving, still, grown, again = self.run_once(xvfb, hold, args=("--record", str(record)))
            self.assertTrue(moving, "the chart did not move before it was held")
            self.assertGreaterEqual(grown, 2000)
            self.assertTrue(still, "the held chart changed while the recording went on")
            self.assertTrue(again, "the chart did not go on")

if __name__ == "__main__":
    unittest.main()
