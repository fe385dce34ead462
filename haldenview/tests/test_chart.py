# SPDX-License-Identifier: GPL-2.0-or-later
"""The chart window as a user meets it: the real program on a private X
server with a 1280 x 1024 screen and no window manager."""
import pathlib
import shutil
import signal
import subprocess
import sys
import unittest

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


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class Chart(SimTestCase):
    def run_once(self, xvfb, then, ending=None):
        """Starts Haldenview --chart, calls then(connection, panel, chart)
        once both windows are up, closes the panel (or sends the ending
        signal) and returns what then returned."""
        env = self.env(DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview"), "--chart"], cwd=self.dir, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        x = x11client.Connection(xvfb.display)
        self.addCleanup(x.close)
        panel = x.wait_for_window(TITLE)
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

if __name__ == "__main__":
    unittest.main()
