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

from harness import BIN, SimTestCase, daq_board

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
# The version the build gave the programs, from its generated header.
VERSION = re.search(r'BOARDTOOLS_VERSION "([^"]+)"',
                    (BIN.parent / "generated" / "boardtools_version.h").read_text()).group(1)
# Under LeakSanitizer: what the X11 platform's libraries keep until exit.
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")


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

if __name__ == "__main__":
    unittest.main()
