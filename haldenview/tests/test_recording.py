# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview recording unattended: the real program on a private X server,
started with --record (and --chart), in a comma-decimal locale and on a disk
that fills up."""
import os
import pathlib
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import unittest

from harness import BIN, SimTestCase, daq_board, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
FIXED = [100, -200, 32767, -32768, 0, 1638, -1638, 8192, -8192, 16383, -16384, 1, -1, 2, -2, 7]
COUNTING = re.compile(r" \u2014 recording out\.csv \((\d+) scans\)$")
STOPPED = re.compile(r" \u2014 recording out\.csv stopped after (\d+) scans: (.+)$")


def comma_locale(folder):
    """A locale whose decimal sign is a comma, compiled into folder, as the
    environment that selects it; None where it cannot be made."""
    if not shutil.which("localedef") or not pathlib.Path("/usr/share/i18n/locales/de_DE").exists():
        return None
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                          capture_output=True)
    if made.returncode not in (0, 1) or not (folder / "de_DE.UTF-8").exists():
        return None
    return {"LOCPATH": str(folder), "LC_ALL": "de_DE.UTF-8"}


def single(value):
    """The nearest single-precision value, as the panel keeps volts."""
    return struct.unpack("f", struct.pack("f", value))[0]


def check_lines(test, text):
    """Every line is complete and carries the board's fixed channels exactly."""
    test.assertTrue(text.endswith("\n"))
    lines = text.split("\n")[:-1]
    test.assertTrue(lines[0].startswith("# "))
    test.assertRegex(lines[1], r"^# start \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
    test.assertTrue(lines[3].startswith("seconds,code0,"))
    for line in lines[4:]:
        fields = line.split(",")
        test.assertEqual(len(fields), 34, line)
        test.assertEqual([int(f) for f in fields[1:17]], FIXED)
        # Volts with a decimal point (a comma would have split the fields),
        # reading back as the panel's own value: (code + 32768) * 20/65536 - 10.
        test.assertEqual([single(float(f)) for f in fields[17:33]],
                         [single((code + 32768) * 20 / 65536 - 10) for code in FIXED])
        test.assertEqual(fields[33], "165")
    return lines[4:]


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class Recording(SimTestCase):
    def start(self, display, *args, wrap=(), preexec=None, **extra):
        env = self.env(DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN, **extra)
        program = subprocess.Popen([*wrap, str(BIN / "Haldenview"), *args], cwd=self.dir,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=preexec)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    def test_record_option_records_every_scan_without_a_click_in_any_locale(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        locale = comma_locale(self.dir) or {}
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "out.csv", "--chart", **locale)
            x = x11client.Connection(xvfb.display)
            self.addCleanup(x.close)
            # The title counts the scans written, once a second.
            window, title = x.wait_for_title(
                TITLE, lambda t: COUNTING.search(t) and int(COUNTING.search(t)[1]) > 0)
            x.wait_for_window("Halden Monitor chart")
            x.delete_window(window)
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        lines = check_lines(self, (self.dir / "out.csv").read_text())
        self.assertGreaterEqual(len(lines), int(COUNTING.search(title)[1]))
        # One line per scan: as many as the library was asked for (a scan in
        # progress when the window closed may be the one not recorded).
        scans = sum(1 for line in self.trace_lines() if line.startswith("zebADScan"))
        self.assertIn(scans - len(lines), (0, 1))
        print(f"locale: {locale.get('LC_ALL', 'C')}", file=sys.stderr)

    def test_a_full_disk_stops_the_recording_with_its_reason_and_the_panel_scans_on(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        small = self.dir / "small"
        small.mkdir()
        mount = 'mount -t tmpfs -o size=64k small-disk "$0" && exec "$@"'
        wrap = ["unshare", "--mount", "--map-root-user", "sh", "-c", mount, str(small)]
        tmpfs = shutil.which("unshare") and subprocess.run(
            [*wrap, "true"], capture_output=True).returncode == 0
        if tmpfs:
            reason, preexec = "No space left on device", None
        else:  # no mount namespace here: a file-size limit stands in
            reason, wrap = "File too large", ()

            def preexec():
                resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        print(f"full disk: {'small tmpfs' if tmpfs else 'file size limit'}", file=sys.stderr)
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", str(small / "out.csv"), wrap=wrap,
                                 preexec=preexec)
            x = x11client.Connection(xvfb.display)
            self.addCleanup(x.close)
            window, title = x.wait_for_title(TITLE, STOPPED.search, timeout=60)
            self.assertEqual(STOPPED.search(title)[2], reason)
            # Read where the program sees its disk (its own mount namespace).
            path = pathlib.Path(f"/proc/{program.pid}/root") / str(small / "out.csv").lstrip("/")
            text = path.read_bytes().decode()
            scans = len(self.trace_lines())
            wait_until(lambda: len(self.trace_lines()) > scans + 100)  # the panel scans on
            x.delete_window(window)
            _, err = program.communicate(timeout=20)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        self.assertLessEqual(len(text), 64 * 1024)
        lines = check_lines(self, text)
        self.assertEqual(len(lines), int(STOPPED.search(title)[1]))


class EndingSignals(SimTestCase):
    def test_an_ending_signal_stops_the_recording_with_every_scan_then_ends_the_program(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        for signal_ in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal_.name):
                self.trace.unlink(missing_ok=True)
                out = self.dir / "out.csv"
                out.unlink(missing_ok=True)
                env = self.env(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(self.dir),
                               LSAN_OPTIONS=LSAN)
                program = subprocess.Popen([str(BIN / "Haldenview"), "--record", str(out)],
                                           cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.addCleanup(lambda p=program: p.poll() is None and (p.kill(), p.wait()))
                wait_until(lambda: out.exists() and out.read_text().count("\n") > 100)
                program.send_signal(signal_)
                _, err = program.communicate(timeout=20)
                self.assertEqual(program.returncode, -signal_, err.decode(errors="replace"))
                lines = check_lines(self, out.read_text())
                scans = sum(1 for line in self.trace_lines() if line.startswith("zebADScan"))
                self.assertIn(scans - len(lines), (0, 1))


if __name__ == "__main__":
    unittest.main()
