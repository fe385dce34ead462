# SPDX-License-Identifier: GPL-2.0-or-later
"""The chart window as a user meets it: the real program on a private X
server with a 1280 x 1024 screen and no window manager."""
import csv
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from io import BytesIO

from PIL import Image

from harness import BIN, SimTestCase, daq_board, wait_until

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
    """Rows of (r, g, b) from a PNG."""
    picture = Image.open(BytesIO(png)).convert("RGB")
    width, height = picture.size
    values = list(picture.getdata())
    return [values[y * width:(y + 1) * width] for y in range(height)]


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


def last_row(path):
    """The fields of the recording's last whole scan line, None before any:
    read from its end alone, as the file grows by thousands of lines a
    second."""
    try:
        with path.open("rb") as file:
            file.seek(max(0, file.seek(0, 2) - 4096))
            lines = file.read().decode(errors="replace").split("\n")[:-1]
    except FileNotFoundError:
        return None
    # The first line read may be cut; the file's own first is a comment.
    scans = [line for line in lines[1:] if line[:1].isdigit()]
    return scans[-1].split(",") if scans else None


def last_scan(path):
    """The scan number of the recording's last whole line, -1 before any."""
    row = last_row(path)
    return int(row[0]) if row else -1


def last_second(path):
    """The time of the recording's last whole line, -1 before any."""
    row = last_row(path)
    return float(row[1]) if row else -1


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def keep_place(folder, span):
    """The chart's place and span as a last run would have left them."""
    folder = folder / "config" / "haldenview"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "haldenview.conf").write_text(
        "[chart]\nposition=@Point(0 430)\nsize=@Size(760 460)\nspan=%d\n" % span)


READ_CHANNEL = re.compile(r"^ ?(\d+): (-?\d+\.\d{4})(?: \u2026 (-?\d+\.\d{4}))? V$")


def parse_readout(text):
    """The copied readout: (seconds, scans, {channel: (low, high)}), scans
    None where the column holds several ("low ... high") and 0 for none."""
    lines = text.split("\n")
    seconds = float(lines[0].removesuffix(" s"))
    volts = {}
    for line in lines[1:]:
        found = READ_CHANNEL.match(line)
        if found:
            low = float(found[2])
            volts[int(found[1])] = (low, float(found[3]) if found[3] else low)
    scans = 0 if "no scan" in lines else None if any(a != b for a, b in volts.values()) else 1
    return seconds, scans, volts


def recording_rows(path):
    """The recording's scans: (seconds, [volts of channels 0..15]) each."""
    lines = path.read_text().split("\n")[:-1]  # a line not yet ended is left out
    head = next(i for i, line in enumerate(lines) if line.startswith("scan,seconds"))
    rows = []
    for row in csv.DictReader(lines[head:]):
        if not row["scan"].isdigit() or row.get("volts15") in (None, ""):
            continue
        rows.append((float(row["seconds"]), [float(row[f"volts{c}"]) for c in range(16)]))
    return rows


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

    def test_every_failed_scan_shows_as_a_marked_column(self):
        # One scan in 50 failing at the board's own pace, a few thousand scans
        # a second: the 1 s span holds some dozens of failures, each in a
        # pixel column of its own, every one of them marked along the plot's
        # top, as many as the recording's gap lines count in that second.
        self.write_sim([daq_board(ad_fail_every=50)], clock="real")
        keep_place(self.dir, 1)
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
        keep_place(self.dir, 1)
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

def scans_read_as(rows, volts):
    """The time of the first of consecutive recorded scans whose lowest and
    highest value of every channel are those of volts ((low, high) a
    channel, to the readout's four decimals), or None."""
    tolerance = 0.00005 + 1e-6

    def inside(row):
        return all(low - tolerance <= v <= high + tolerance for v, (low, high) in zip(row, volts))

    for first, (seconds, values) in enumerate(rows):
        if not inside(values):
            continue
        lows, highs = list(values), list(values)
        for _, more in rows[first:]:
            if not inside(more):
                break
            lows = [min(a, b) for a, b in zip(lows, more)]
            highs = [max(a, b) for a, b in zip(highs, more)]
            if all(abs(a - low) <= tolerance and abs(b - high) <= tolerance
                   for a, b, (low, high) in zip(lows, highs, volts)):
                return seconds
    return None


# Each channel its own sine, so that the sixteen values of a scan are found
# in one row of the recording only.
WAVES = [{"wave": "sine", "amplitude": 16000, "period_ms": 300 + 37 * c, "offset": 0}
         for c in range(16)]


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("openbox"), "needs Xvfb and openbox")
class ChartUnderAWindowManager(SimTestCase):
    """As on a desktop: openbox frames the windows, the mouse and the keys
    reach the chart through the X server (XTEST), and the readout is read
    as a user copies it, Ctrl+C, from the clipboard."""

    def setUp(self):
        super().setUp()
        xvfb = x11client.Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24")
        self.addCleanup(xvfb.close)
        self.x = x11client.Connection(xvfb.display)
        self.addCleanup(self.x.close)
        manager = x11client.Openbox(self.x, self.env(DISPLAY=xvfb.display,
                                                     XDG_CONFIG_HOME=str(self.dir / "wm-config")))
        self.addCleanup(manager.close)
        self.write_sim([daq_board(ad=WAVES)], clock="real")
        keep_place(self.dir, 1)
        self.record = self.dir / "run.csv"
        env = self.env(DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        self.program = subprocess.Popen(
            [str(BIN / "Haldenview"), "--chart", "--record", str(self.record)], cwd=self.dir,
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: self.program.poll() is None
                        and (self.program.kill(), self.program.wait()))
        try:
            self.panel = self.x.wait_until_managed(TITLE, prefix=True)  # a recording adds to it
            self.chart = self.x.wait_until_managed(CHART)
        except x11client.XError as failure:
            self.program.kill()
            _, err = self.program.communicate()
            self.fail(f"{failure}; Haldenview ended with {self.program.returncode}: "
                      f"{err.decode(errors='replace')}")
        # Two seconds recorded: the chart's memory holds more than its span.
        wait_until(lambda: last_second(self.record) > 2, what="two seconds recorded")
        # The plot, found in the picture with the pointer away from it.
        self.x.move_pointer(SCREEN[0] - 1, 0)
        left, top, _, _ = self.x.on_screen(self.chart)
        plot_top, columns = plot_of(pixels(self.x.png(self.chart)))
        # Two columns in from either edge: the edge found in the picture
        # may be a column off.
        self.left, self.right = left + columns.start + 2, left + columns.stop - 3
        self.y = top + plot_top + 40
        self.width = columns.stop - columns.start
        # The keys go to the chart. Given the focus as a window manager does:
        # a click would let openbox hold the button a moment for its own use.
        self.x.set_input_focus(self.chart)
        wait_until(lambda: self.x.focused() == self.chart, what="the chart to have the focus")

    def tearDown(self):
        self.x.delete_window(self.panel)
        _, err = self.program.communicate(timeout=20)
        self.assertEqual(self.program.returncode, 0, err.decode(errors="replace"))
        super().tearDown()

    def wheel(self, x, button, notches=1):
        """Turns the wheel over the plot (4 away from the user, 5 towards)."""
        for _ in range(notches):
            self.x.click(x, self.y, button)

    @staticmethod
    def shown(read, ok):
        """What read() gives once ok() holds for it, or at last after 10 s:
        the chart takes a new span or place in time into what it shows,
        and so into what it copies, at its next display frame."""
        deadline = time.monotonic() + 10
        while True:
            value = read()
            if ok(value) or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def readout(self, x):
        """The readout with the pointer at screen column x, as copied."""
        for _ in range(3):  # the keys again, should the first be taken before the focus
            self.x.clear_clipboard()  # what is read next is this copy's
            self.x.move_pointer(x, self.y)
            self.x.press_keys("Control_L", "c")
            text = self.x.clipboard_text(timeout=2)
            if text is not None:
                return parse_readout(text)
        self.fail(f"nothing copied at ({x}, {self.y})")

    def moving(self, x):
        """True when the values under the pointer change within a second or
        two (a loaded machine may hold the loop up for a while): the chart
        is live, not held still."""
        first = self.readout(x)[2]
        for _ in range(4):
            time.sleep(0.5)
            if self.readout(x)[2] != first:
                return True
        return False

    def span(self):
        """The span shown: the time from the plot's first column to its last."""
        seconds = self.readout(self.right)[0] - self.readout(self.left)[0]
        return seconds * self.width / (self.right - self.left)

    def assert_span(self, expected, what, tolerance=None):
        # The readout gives a tenth of a millisecond; a column or two either way.
        if tolerance is None:
            tolerance = 0.0003 + 2 * expected / self.width
        span = self.shown(self.span, lambda span: abs(span - expected) <= tolerance)
        self.assertAlmostEqual(span, expected, delta=tolerance, msg=what)

    def test_wheel_zooms_by_two_a_notch_drag_moves_in_time_and_end_goes_live(self):
        # Live, the readout's times count from the newest scan, which moves
        # on between the frames: a frame's time either way, a loaded
        # machine's frame.
        frame = 0.05
        self.assert_span(1.0, "the kept span of a second", tolerance=frame)
        middle = (self.left + self.right) // 2
        # Zoomed, the chart is held still: its times stand.
        for notches, button, expected in ((1, 4, 0.5), (3, 4, 0.0625), (1, 5, 0.125)):
            self.wheel(middle, button, notches)
            self.assert_span(expected, f"{notches} notch(es) of button {button}")
        # The time under the pointer stays under it while zooming.
        under = self.readout(middle)[0]
        self.wheel(middle, 4)
        self.assert_span(0.0625, "zoomed in again")
        self.assertAlmostEqual(self.readout(middle)[0], under, delta=0.0003 + 2 * 0.0625 / self.width)
        self.wheel(middle, 5)
        self.assert_span(0.125, "zoomed out again")
        # Dragged 200 columns to the right: 200 columns back in time.
        before = self.readout(middle)[0]
        self.x.drag((middle - 100, self.y), (middle + 100, self.y))
        column = 0.125 / self.width
        tolerance = 0.0003 + 2 * column
        after = self.shown(lambda: self.readout(middle)[0],
                           lambda at: abs(at - (before - 200 * column)) <= tolerance)
        self.assertAlmostEqual(after, before - 200 * column, delta=tolerance)
        self.assertFalse(self.moving(middle), "held still, yet the values under the cursor moved")
        self.x.press_keys("End")
        self.assert_span(1.0, "live again at the kept span", tolerance=frame)
        self.assertTrue(self.moving(middle), "not live after End")

    def test_the_cursor_reads_the_recorded_scans_under_it(self):
        middle = (self.left + self.right) // 2
        # Held still at the span of a second: zoomed in and out again.
        self.wheel(middle, 4)
        self.assert_span(0.5, "a notch in")
        self.wheel(middle, 5)
        self.assert_span(1.0, "a notch out")
        read = [self.readout(x) for x in range(self.left, self.right, 8)]
        with_scans = [(seconds, volts) for seconds, scans, volts in read
                      if scans != 0 and len(volts) == 16]
        self.assertGreaterEqual(len(with_scans), 8, f"too few columns with scans: {read}")
        rows = recording_rows(self.record)
        offsets = []
        for seconds, volts in with_scans:
            first = scans_read_as(rows, [volts[c] for c in range(16)])
            self.assertIsNotNone(first, f"no run of recorded scans reads {volts} ({seconds} s)")
            offsets.append(first - seconds)
        # The readout's times are those of the recorded scans: each column's
        # first scan as far from the column's start as every other's, within
        # the column (and one more, where a stretch's first scan is drawn).
        column = 1.0 / self.width
        self.assertLessEqual(max(offsets) - min(offsets), 2 * column + 0.0002, offsets)


if __name__ == "__main__":
    unittest.main()
