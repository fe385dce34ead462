# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview as a user runs it: the real program on a private X server."""
import pathlib
import shutil
import subprocess
import sys
import unittest

from harness import BIN, SimTestCase, daq_board

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
# Under LeakSanitizer: what the X11 platform's libraries keep until exit.
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")


class Haldenview(SimTestCase):
    def start(self, display):
        env = self.env(DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview")], cwd=self.dir, env=env,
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
            x.delete_window(window)
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        lines = self.trace_lines()
        self.assertEqual(lines[0], "zebInit 0x520 = 0")
        self.assertTrue(any(line.startswith("zebADScan") for line in lines))
        self.assertEqual(lines[-1], "zebFree = 0")
        self.assertFalse([line for line in lines if line.startswith("zebFreeBoard")])

    def test_without_a_window_system_ends_with_status_0_before_opening_the_library(self):
        self.write_sim([daq_board()])
        program = self.start(":65000")  # no X server there
        _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0)
        self.assertIn(b"display", err)
        self.assertEqual(self.trace_lines(), [])


if __name__ == "__main__":
    unittest.main()
