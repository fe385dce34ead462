# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview as a user runs it: the real program on a private X server."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

from PIL import ImageFont

from harness import BIN, SimTestCase, daq_board, wait_until
from test_chart import recorded

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
# The version the build gave the programs, from its generated header.
VERSION = re.search(r'BOARDTOOLS_VERSION "([^"]+)"',
                    (BIN.parent / "generated" / "boardtools_version.h").read_text()).group(1)
# Under LeakSanitizer: what the X11 platform's libraries keep until exit is
# left out, and its count not printed, as these tests read standard error whole.
LSAN = ("suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
        + ":print_suppressions=0")


def cpu_seconds(pid):
    """User and system time a running process has had so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


FAILED_SCAN = "zebADScan 1 0 15 = 7"


def idle_share(program, case):
    """The share of a core the program takes over three seconds of running
    without anyone at the panel."""
    cpu, start = cpu_seconds(program.pid), time.monotonic()
    time.sleep(3)
    share = (cpu_seconds(program.pid) - cpu) / (time.monotonic() - start)
    print(f"Haldenview {case}: {100 * share:.1f} % of a core", file=sys.stderr)
    return share


class Haldenview(SimTestCase):
    def start(self, display, platform="xcb", *args):
        env = self.env(DISPLAY=display, QT_QPA_PLATFORM=platform, XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview"), *args], cwd=self.dir, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    @unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
    def test_closing_the_window_frees_the_library_and_ends_with_status_0(self):
        self.write_sim([daq_board(dio_in="loopback")])
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display)
            x = x11client.Connection(xvfb.display)
            self.addCleanup(x.close)
            window = x.wait_for_window(TITLE)
            x.delete_window(window)  # as soon as it is there, maybe before the first scan
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        lines = self.trace_lines()
        self.assertEqual(lines[0], "zebInit 0x520 = 0")
        self.assertIn("zebDAConvertScan 1 2048 2048 2048 2048 = 0", lines)  # start-up was whole
        self.assertEqual(lines[-1], "zebFree = 0")
        self.assertFalse([line for line in lines if line.startswith("zebFreeBoard")])

    @unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
    def test_without_a_board_the_panel_waits_instead_of_spinning(self):
        self.write_sim([daq_board(base=0x300)])  # nothing at 0x280
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display)
            x = x11client.Connection(xvfb.display)
            self.addCleanup(x.close)
            x.delete_window(x.wait_for_window("zebInitBoard error"))  # the user answers it
            window = x.wait_for_window(TITLE)
            self.assertLess(idle_share(program, "without a board"), 0.05)
            x.delete_window(window)  # and it still answers
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        lines = self.trace_lines()
        self.assertIn("zebADScan 0 0 15 = 4", lines)  # it kept scanning, to no avail
        self.assertEqual(lines[-1], "zebFree = 0")

    @unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
    def test_a_board_whose_every_scan_fails_is_asked_once_a_frame_not_in_a_spin(self):
        # On the virtual clock a failed scan returns at once, as every call on
        # a detached comedi device does.
        self.write_sim([daq_board(ad_fail_every=1)])
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display)
            x = x11client.Connection(xvfb.display)
            self.addCleanup(x.close)
            window = x.wait_for_window(TITLE)
            before = self.trace_lines().count(FAILED_SCAN)
            share = idle_share(program, "on a board whose scans fail")
            scans = self.trace_lines().count(FAILED_SCAN) - before
            self.assertLess(share, 0.05)
            x.delete_window(window)
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        # Still asked, about once a frame: not given up on, nor asked in a spin.
        self.assertGreater(scans, 30)
        self.assertLess(scans, 3 * 300)
        self.assertEqual(self.trace_lines()[-1], "zebFree = 0")

    def test_without_a_window_system_ends_with_one_line_and_status_1_before_opening_the_library(self):
        self.write_sim([daq_board()])
        for name, platform, display in (("no X server", "xcb", ":65000"),
                                        ("no such platform", "nowhere", ":65000")):
            with self.subTest(name):
                self.trace.unlink(missing_ok=True)
                program = self.start(display, platform)
                _, err = program.communicate(timeout=20)
                self.assertEqual(program.returncode, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(b"Haldenview: cannot open the display ("), err)
                self.assertIn(f"QT_QPA_PLATFORM={platform}, DISPLAY={display}".encode(), err)
                self.assertEqual(self.trace_lines(), [])

    def test_own_options_need_no_display_and_qt_options_are_refused(self):
        self.write_sim([daq_board()])
        version = b"Haldenview (haldenview) " + VERSION.encode() + b"\n"
        for args, status, out, err in (
                (["--version"], 0, version, b""),
                (["--help"], 0, b"Usage: Haldenview [OPTION]...\n", b""),
                # Qt's options would retitle, move or mirror the panel.
                (["-qwindowtitle", "Other"], 2, b"", b"Haldenview: unknown option '-qwindowtitle'\n"),
                (["-geometry", "+200+100"], 2, b"", b"Haldenview: unknown option '-geometry'\n"),
                (["-reverse"], 2, b"", b"Haldenview: unknown option '-reverse'\n"),
                (["board.cfg"], 2, b"", b"Haldenview: unexpected argument 'board.cfg'\n"),
                (["-\x1b[2J"], 2, b"", b"Haldenview: unknown option '-\\x1b[2J'\n")):
            with self.subTest(" ".join(args)):
                self.trace.unlink(missing_ok=True)
                program = self.start(":65000", "xcb", *args)  # no display needed
                got_out, got_err = program.communicate(timeout=20)
                self.assertEqual(program.returncode, status, got_err)
                self.assertTrue(got_out.startswith(out), got_out)
                self.assertTrue(got_err.startswith(err), got_err)
                if status:
                    self.assertIn(b"Try 'Haldenview --help'", got_err)
                self.assertEqual(self.trace_lines(), [])


# The panel's fixed layout, in its own pixels: the status area below the A/D
# table and left of the failure counter and the check boxes' legend; its
# first row holds the REC mark, the status line is below it.
STATUS_AREA = (0, 312, 330, 375)
STATUS_LINE_TOP = 331
# The dialog font as the panel gets it on a Debian desktop: DejaVu Sans
# standing in for MS Sans Serif, 8 points at 96 dots an inch.
DIALOG_FONT = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 11)
BOLD_FONT = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 11)
# The failure counter's row, right of the status area and left of the lamps.
COUNTER_AREA = (330, 305, 460, 331)


def reddish(pixel):
    r, g, b = pixel
    return r > 150 and g < 100 and b < 100


def inked(pixel):
    return sum(pixel) < 3 * 160


def words(picture, top, bottom, left, right):
    """The runs of inked columns between the rows top and bottom, split
    where three columns or more are blank (a space or wider): [(x, end)]."""
    px = picture.load()
    runs, start, end, blank = [], None, 0, 0
    for x in range(left, right):
        if any(inked(px[x, y]) or reddish(px[x, y]) for y in range(top, bottom)):
            start, end, blank = x if start is None else start, x + 1, 0
        elif start is not None:
            blank += 1
            if blank >= 3:
                runs.append((start, end))
                start = None
    return runs + ([(start, end)] if start is not None else [])


def rec_mark(picture):
    """The REC mark's rows and the word after it, the file's name, as
    (top, bottom, (x, end)); None where the status area has no red mark."""
    left, top, right, bottom = STATUS_AREA
    px = picture.load()
    red = [(x, y) for y in range(top, STATUS_LINE_TOP) for x in range(left, right)
           if reddish(px[x, y])]
    if len(red) < 40:  # a lamp's dot and three bold letters: far more than a stray pixel
        return None
    rows = (min(y for _, y in red) - 3, max(y for _, y in red) + 4)
    found = words(picture, *rows, left, right)
    marked = [i for i, (x, end) in enumerate(found) if any(x <= rx < end for rx, _ in red)]
    after = found[marked[-1] + 1] if marked[-1] + 1 < len(found) else None
    return (*rows, after)


def red_counter(picture):
    """The failure counter's two words, the count and "failed", as widths
    in pixels, when it is drawn red; None when it is not."""
    left, top, right, bottom = COUNTER_AREA
    px = picture.load()
    red = [(x, y) for y in range(top, bottom) for x in range(left, right) if reddish(px[x, y])]
    if len(red) < 40:
        return None
    found = words(picture, min(y for _, y in red), max(y for _, y in red) + 1, left, right)
    # A narrow digit such as 1 can stand three blank columns off its
    # neighbours: the count is all but the last word.
    if len(found) > 2:
        found = [(found[0][0], found[-2][1]), found[-1]]
    return [end - x for x, end in found]


def text_width(font, text):
    left, _, right, _ = font.getbbox(text)
    return right - left


def status_line(picture):
    """The status line's pixels, below the REC mark's row."""
    left, _, right, bottom = STATUS_AREA
    return picture.crop((left, STATUS_LINE_TOP, right, bottom))


def blank(picture):
    return not any(inked(pixel) for pixel in picture.getdata())


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("openbox"), "needs Xvfb and openbox")
class PanelUnderAWindowManager(SimTestCase):
    """What the panel tells, read from its picture as a user sees it: the
    window alone, framed by openbox, the title left out."""

    def setUp(self):
        super().setUp()
        xvfb = x11client.Xvfb("1280x1024x24")
        self.addCleanup(xvfb.close)
        self.display = xvfb.display
        self.x = x11client.Connection(xvfb.display)
        self.addCleanup(self.x.close)
        manager = x11client.Openbox(self.x, self.env(DISPLAY=xvfb.display,
                                                     XDG_CONFIG_HOME=str(self.dir / "wm-config")))
        self.addCleanup(manager.close)

    def picture(self, *args, box=None, ready=lambda: True):
        """Runs Haldenview with args, answers the start-up's message box
        titled box, and once ready() holds and a few frames later takes the
        panel's picture; closes it and returns the picture and standard error."""
        env = self.env(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview"), *args], cwd=self.dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        try:
            if box:
                self.x.delete_window(self.x.wait_until_managed(box))
            panel = self.x.wait_until_managed(TITLE, prefix=True)  # a recording adds to it
        except x11client.XError as error:
            program.kill()
            _, err = program.communicate(timeout=20)
            self.fail(f"{error}; Haldenview's status {program.returncode}, "
                      f"its standard error: {err.decode(errors='replace')}")
        wait_until(ready, what="the panel to be ready")
        time.sleep(1)  # the status area is drawn at the next display frame
        picture = self.x.image(panel)
        self.x.delete_window(panel)
        _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        return picture, err.decode(errors="replace")

    def test_a_recording_shows_a_red_rec_mark_with_the_file_name_in_the_panel(self):
        self.write_sim([daq_board()], clock="real")
        before, _ = self.picture()
        self.assertIsNone(rec_mark(before), "a REC mark before any recording")
        # Names of different lengths, so that the word after the mark is
        # seen to be each one's and not a fixed text.
        for name in ("r.csv", "the-long-bench-run.csv"):
            with self.subTest(name):
                record = self.dir / name
                shown, _ = self.picture("--record", name, ready=lambda: record.exists()
                                        and record.stat().st_size > 100000)
                found = rec_mark(shown)
                self.assertIsNotNone(found, "no red REC mark in the panel's status area")
                _, _, after = found
                self.assertIsNotNone(after, "nothing after the REC mark")
                expected = text_width(DIALOG_FONT, name)
                # Qt hints the glyphs a pixel or two narrower than Pillow does.
                self.assertAlmostEqual(after[1] - after[0], expected, delta=max(4, expected // 12),
                                       msg=f"the word after the REC mark is not {name!r} wide")

    def test_failed_scans_are_counted_in_red_in_the_panel(self):
        self.write_sim([daq_board()], clock="real")
        shown, _ = self.picture()
        self.assertIsNone(red_counter(shown), "a red failure count on a board that fails no scan")
        # One scan in 50 failing at the board's own pace, about a hundred a
        # second: shown from 300 on, the count has three digits until the
        # recording's gap lines pass 999.
        self.write_sim([daq_board(ad_fail_every=50)], clock="real")
        record = self.dir / "run.csv"

        def failed():
            return sum(count for _, count in recorded(record)[1])

        shown, _ = self.picture("--record", str(record), ready=lambda: failed() >= 300)
        after = failed()
        self.assertLess(after, 1000, "too many failures for the count to be read by its digits")
        found = red_counter(shown)
        self.assertIsNotNone(found, "no red failure count")
        self.assertEqual(len(found), 2, found)
        count, word = found
        # Its digits read by their width, against that of "failed" beside them.
        scale = word / text_width(BOLD_FONT, "failed")
        expected = scale * text_width(BOLD_FONT, f"{after:,}")
        self.assertAlmostEqual(count, expected, delta=4,  # a digit is 7 or 8 wide
                               msg=f"the count is not as wide as {after:,}")

    def test_a_board_that_does_not_open_or_scan_says_why_in_the_status_line_and_on_stderr(self):
        said = {}
        for case, board, box, line in (
                ("no board", daq_board(base=0x300), "zebInitBoard error",
                 "Haldenview: zebInitBoard returned with error code 3: no board of type 19 at 0x280"),
                ("every scan failing", daq_board(ad_fail_every=1), None,
                 "Haldenview: zebADScan returned error code 7: the board refused the access")):
            with self.subTest(case):
                self.write_sim([board])
                shown, err = self.picture(box=box)
                lines = err.splitlines()
                self.assertEqual(lines.count(line), 1, err)
                self.assertFalse(blank(status_line(shown)), f"{case}: the status line is empty")
                said[case] = status_line(shown)
        # Each its own reason, not one fixed text (where both were shown).
        if len(said) == 2:
            self.assertNotEqual(said["no board"].tobytes(), said["every scan failing"].tobytes())
        # And a board that works leaves it empty.
        self.write_sim([daq_board()])
        shown, err = self.picture()
        self.assertTrue(blank(status_line(shown)), "the status line of a working board")
        self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
