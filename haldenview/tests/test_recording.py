# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview recording unattended: the real program on a private X server,
started with --record (and --chart), in a comma-decimal locale, on a disk
that fills up, under a file-size limit, on a disk too slow for the scans,
with a board that fails scans, and with files that go away or have names
that are not UTF-8."""
import csv
import os
import pathlib
import re
import resource
import shutil
import signal
import statistics
import struct
import shlex
import subprocess
import sys
import time
import unittest

import doc_examples
from harness import BIN, SimTestCase, daq_board, limited_files, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
RECORD = "Record to file"
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
FIXED = [100, -200, 32767, -32768, 0, 1638, -1638, 8192, -8192, 16383, -16384, 1, -1, 2, -2, 7]
NUMBER = r"([\d,]+)"  # 61,035
COUNTING = re.compile(r" \u2014 recording out\.csv \(" + NUMBER + r" scans(?:, [^)]*)?\)$")
STOPPED = re.compile(r" \u2014 recording out\.csv stopped after " + NUMBER + r" scans: (.+)$")
STOPPING = re.compile(r" \u2014 recording out\.csv stopping after " + NUMBER + r" scans: (.+)$")
FINISHING = re.compile(r" \u2014 finishing out\.csv\u2026 \(" + NUMBER + r" scans(?:, " + NUMBER
                       + r" waiting for the disk)?\)$")
RECORDED = re.compile(r" \u2014 recorded out\.csv: " + NUMBER + r" scans$")
WAITING = re.compile(r", " + NUMBER + r" waiting for the disk\)$")
# X keysyms
CONTROL, LETTER_R, ESCAPE, RETURN = 0xFFE3, 0x72, 0xFF1B, 0xFF0D


def number(text):
    return int(text.replace(",", ""))


def slow_disk(folder, bytes_per_second=0):
    """A disk under folder/slow that cannot keep up (the preloaded stand-in,
    slow_disk.c): while folder/stall exists it takes nothing (its writes
    wait, and folder/held is made when one does), after that
    bytes_per_second (0: as fast as it can). The folder, the stall file and
    the environment for a program started with it."""
    slow = folder / "slow"
    slow.mkdir(exist_ok=True)
    stall = folder / "stall"
    return slow, stall, {"LD_PRELOAD": str(BIN.parent / "lib" / "libslow_disk.so"),
                         "SLOW_DISK_DIR": str(slow), "SLOW_DISK_STALL": str(stall),
                         "SLOW_DISK_HELD": str(folder / "held"),
                         "SLOW_DISK_BYTES_PER_SECOND": str(bytes_per_second),
                         "ASAN_OPTIONS": "verify_asan_link_order=0"}


class StandardError:
    """A running program's standard error as far as it has come, read
    without waiting for more."""

    def __init__(self, program):
        self.program = program
        self.said = bytearray()
        os.set_blocking(program.stderr.fileno(), False)

    def text(self):
        try:
            while chunk := os.read(self.program.stderr.fileno(), 65536):
                self.said.extend(chunk)
        except BlockingIOError:
            pass
        return self.said.decode(errors="replace")

    def rest(self, end):
        """What it said before, and what it says while end() ends it."""
        before = self.text()
        os.set_blocking(self.program.stderr.fileno(), True)
        return before + end()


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


class Recorded:
    """A recording as a script reads it: the comment lines, the column names,
    the rows (with the csv module, as dicts of text) and the gap lines, each
    gap with the number of rows before it."""

    def __init__(self, test, text):
        test.assertTrue(text.endswith("\n"), text[-200:])
        lines = text.split("\n")[:-1]
        self.comments = lines[:4]
        for line in self.comments:
            test.assertTrue(line.startswith("# "), line)
        test.assertRegex(lines[1], r"^# start \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.gaps = []
        body = []
        for line in lines[5:]:
            if line.startswith("#"):
                self.gaps.append((line, len(body)))
            else:
                body.append(line)
        reader = csv.DictReader([lines[4]] + body)
        self.names = reader.fieldnames
        self.rows = list(reader)
        test.assertEqual(len(self.rows), len(body))
        for row in self.rows:
            test.assertNotIn(None, row, "a line with more fields than names")
            test.assertNotIn(None, row.values(), "a line with fewer fields than names")
            int(row["scan"])
            test.assertRegex(row["seconds"], r"^\d+\.\d{6}$")
            for name, value in row.items():
                if name.startswith("volts"):
                    # Every volts column reads as floating point in any reader.
                    test.assertIn(".", value, f"{name}: {value}")
                    float(value)

    def numbers(self):
        return [int(row["scan"]) for row in self.rows]


def check_fixed(test, recorded, channels=range(16)):
    """The board's fixed channels exactly, in every row: none is a failed
    scan's zeros."""
    test.assertEqual(recorded.names, ["scan", "seconds"] + [f"code{c}" for c in channels]
                     + [f"volts{c}" for c in channels] + ["input"])
    for row in recorded.rows:
        test.assertEqual([int(row[f"code{c}"]) for c in channels], [FIXED[c] for c in channels])
        # Reading back as the panel's own value: (code + 32768) * 20/65536 - 10.
        test.assertEqual([single(float(row[f"volts{c}"])) for c in channels],
                         [single((FIXED[c] + 32768) * 20 / 65536 - 10) for c in channels])
        test.assertEqual(row["input"], "165")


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

    def traced_scans(self):
        """The scans the library was asked for, and those that failed."""
        scans = [line for line in self.trace_lines() if line.startswith("zebADScan")]
        return len(scans), sum(1 for line in scans if not line.endswith(" = 0"))

    def connect(self, xvfb):
        x = x11client.Connection(xvfb.display)
        self.addCleanup(x.close)
        return x

    def close(self, x, window, program):
        x.delete_window(window)
        _, err = program.communicate(timeout=60)
        self.assertEqual(program.returncode, 0, err.decode(errors="replace"))
        return err.decode(errors="replace")

    def test_record_option_records_every_scan_without_a_click_in_any_locale(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        locale = comma_locale(self.dir) or {}
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "out.csv", "--chart", **locale)
            x = self.connect(xvfb)
            # The title counts the scans written, once a second.
            window, title = x.wait_for_title(
                TITLE, lambda t: COUNTING.search(t) and number(COUNTING.search(t)[1]) > 0)
            x.wait_for_window("Halden Monitor chart")
            self.close(x, window, program)
        recorded = Recorded(self, (self.dir / "out.csv").read_text())
        self.assertEqual(recorded.comments[3], "# recorded: channels 0-15 of every scan")
        check_fixed(self, recorded)
        self.assertGreaterEqual(len(recorded.rows), number(COUNTING.search(title)[1]))
        # One line per scan, numbered from 0: as many as the library was
        # asked for (a scan in progress when the window closed may be the
        # one not recorded).
        self.assertEqual(recorded.numbers(), list(range(len(recorded.rows))))
        self.assertEqual(recorded.gaps, [])
        scans, failed = self.traced_scans()
        self.assertEqual(failed, 0)
        self.assertIn(scans - len(recorded.rows), (0, 1))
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
            x = self.connect(xvfb)
            window, title = x.wait_for_title(TITLE, STOPPED.search, timeout=60)
            self.assertEqual(STOPPED.search(title)[2], reason)
            # Read where the program sees its disk (its own mount namespace).
            path = pathlib.Path(f"/proc/{program.pid}/root") / str(small / "out.csv").lstrip("/")
            text = path.read_bytes().decode()
            scans = len(self.trace_lines())
            wait_until(lambda: len(self.trace_lines()) > scans + 100)  # the panel scans on
            err = self.close(x, window, program)
        self.assertLessEqual(len(text), 64 * 1024)
        recorded = Recorded(self, text)
        check_fixed(self, recorded)
        written = number(STOPPED.search(title)[1])
        self.assertEqual(len(recorded.rows), written)
        # Said on standard error too, for a recording nobody watches.
        self.assertIn(f"Haldenview: recording {small}/out.csv stopped after "
                      f"{STOPPED.search(title)[1]} scans: {reason}\n", err)

    def test_a_file_size_limit_stops_the_recording_and_the_trace_with_their_reasons(self):
        # ulimit -f as a shell leaves it: SIGXFSZ at its default action,
        # which ends a program that does not ignore it.
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "out.csv",
                                 preexec=limited_files(64 * 1024))
            x = self.connect(xvfb)
            window, title = x.wait_for_title(
                TITLE, lambda t: STOPPED.search(t) or program.poll() is not None, timeout=60)
            self.assertIsNone(program.poll(), "ended by the file-size limit")
            self.assertEqual(STOPPED.search(title)[2], "File too large")
            # The trace grows more slowly, and then meets the limit too: wait
            # for the library to say so (its size near the limit does not
            # tell whether the next line still fits).
            said = StandardError(program)
            wait_until(lambda: "zebud: tracing is off" in said.text() or program.poll() is not None,
                       timeout=60, what="the trace to reach the limit")
            self.assertIsNone(program.poll(), "ended by the file-size limit")
            err = said.rest(lambda: self.close(x, window, program))
        text = (self.dir / "out.csv").read_text()
        self.assertLessEqual(len(text), 64 * 1024)
        recorded = Recorded(self, text)
        check_fixed(self, recorded)
        self.assertEqual(len(recorded.rows), number(STOPPED.search(title)[1]))
        self.assertIn(f"Haldenview: recording out.csv stopped after {STOPPED.search(title)[1]} "
                      "scans: File too large\n", err)
        self.assertRegex(err, f"\nzebud: tracing is off: {re.escape(str(self.trace))}: [^\n]+\n")

    def test_a_board_that_fails_every_other_scan_gives_gap_lines_and_no_zero_readings(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5, ad_fail_every=2)], clock="real")
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "out.csv", "--chart")
            x = self.connect(xvfb)
            window, _ = x.wait_for_title(
                TITLE, lambda t: COUNTING.search(t) and number(COUNTING.search(t)[1]) > 500)
            self.close(x, window, program)
        recorded = Recorded(self, (self.dir / "out.csv").read_text())
        check_fixed(self, recorded)  # no line of a failed scan's zeros
        gap = re.compile(r"^# gap: 1 scan from (\d+\.\d{6}) s: zebADScan returned error code 7$")
        numbers = recorded.numbers()
        for line, before in recorded.gaps:
            self.assertRegex(line, gap)
            # Where the scan was left out: between the rows around it, in
            # number and in time.
            self.assertGreater(before, 0, line)
            if before < len(numbers):
                self.assertEqual(numbers[before] - numbers[before - 1], 2, line)
                seconds = float(gap.match(line)[1])
                self.assertLessEqual(float(recorded.rows[before - 1]["seconds"]), seconds)
                self.assertLessEqual(seconds, float(recorded.rows[before]["seconds"]))
        # Every other scan failed: each row but the last is followed by a gap.
        self.assertEqual(numbers, list(range(0, 2 * len(numbers), 2)))
        self.assertIn(len(recorded.gaps), (len(numbers) - 1, len(numbers)))
        scans, failed = self.traced_scans()
        self.assertIn(failed - len(recorded.gaps), (0, 1))
        self.assertIn(scans - failed - len(numbers), (0, 1))

    def test_record_channels_and_every_give_those_columns_and_scan_numbers(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "out.csv", "--record-channels=0-3,8",
                                 "--record-every", "5")
            x = self.connect(xvfb)
            window, _ = x.wait_for_title(
                TITLE, lambda t: COUNTING.search(t) and number(COUNTING.search(t)[1]) > 100)
            self.close(x, window, program)
        recorded = Recorded(self, (self.dir / "out.csv").read_text())
        self.assertEqual(recorded.comments[3], "# recorded: channels 0-3,8 of every 5th scan")
        check_fixed(self, recorded, channels=[0, 1, 2, 3, 8])
        self.assertEqual(recorded.numbers(), list(range(0, 5 * len(recorded.rows), 5)))
        scans, _ = self.traced_scans()
        self.assertIn((scans + 4) // 5 - len(recorded.rows), (0, 1))

    def test_a_recording_whose_file_or_folder_is_deleted_stops_with_a_word(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        for name, remove in (("the file", lambda folder: (folder / "out.csv").unlink()),
                             ("its folder", shutil.rmtree)):
            with self.subTest(name), x11client.Xvfb() as xvfb:
                folder = self.dir / "data"
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                program = self.start(xvfb.display, "--record", "data/out.csv")
                x = self.connect(xvfb)
                x.wait_for_title(
                    TITLE, lambda t: COUNTING.search(t) and number(COUNTING.search(t)[1]) > 0)
                remove(folder)
                window, title = x.wait_for_title(TITLE, STOPPED.search)
                self.assertEqual(STOPPED.search(title)[2], "the file was deleted")
                err = self.close(x, window, program)
                self.assertIn(f"Haldenview: recording data/out.csv stopped after "
                              f"{STOPPED.search(title)[1]} scans: the file was deleted\n", err)

    def test_a_name_that_is_not_utf8_is_recorded_under_its_own_bytes(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        name = b"run-\xe4.csv"
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, b"--record=" + name)
            x = self.connect(xvfb)
            shown = re.compile(r" \u2014 recording run-\ufffd\.csv \(" + NUMBER + r" scans")
            window, _ = x.wait_for_title(
                TITLE, lambda t: shown.search(t) and number(shown.search(t)[1]) > 0)
            self.close(x, window, program)
        self.assertEqual([entry for entry in os.listdir(bytes(self.dir)) if entry.endswith(b".csv")],
                         [name])
        with open(bytes(self.dir) + b"/" + name) as recording:
            check_fixed(self, Recorded(self, recording.read()))

    def test_a_file_that_cannot_be_made_is_named_in_the_message(self):
        self.write_sim([daq_board()], clock="real")
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "no-such-dir/run.csv")
            x = self.connect(xvfb)
            message = "cannot record to no-such-dir/run.csv: No such file or directory"
            window, _ = x.wait_for_title(TITLE + " \u2014 " + message)
            err = self.close(x, window, program)
        self.assertIn(f"Haldenview: {message}\n", err)

    def test_the_question_whether_to_replace_a_file_holds_up_no_scan(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        # Hidden: the file name field offers no completion list for it, which
        # would take the Return itself.
        (self.dir / ".old.csv").write_text("kept\n")
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display)
            x = self.connect(xvfb)
            window, _ = x.wait_for_title(TITLE)
            x.set_input_focus(window)
            x.press_keys(CONTROL, LETTER_R)  # Record to file...
            dialog = wait_until(lambda: x.shown_titled(RECORD), what="the record dialog")
            x.set_input_focus(next(iter(dialog)))
            for key in ".old.csv":
                x.press_keys(ord(key))
            x.press_keys(RETURN)
            question = wait_until(lambda: x.shown_titled(RECORD) - dialog,
                                  what="the question whether to replace .old.csv")
            scans, _ = self.traced_scans()
            wait_until(lambda: self.traced_scans()[0] > scans + 1000, timeout=10,
                       what="scans while the question is up")
            self.assertEqual(x.shown_titled(RECORD), dialog | question)
            x.set_input_focus(next(iter(question)))
            x.press_keys(RETURN)  # its default: No
            wait_until(lambda: x.shown_titled(RECORD) == dialog, what="the question to close")
            self.close(x, window, program)
        self.assertEqual((self.dir / ".old.csv").read_text(), "kept\n")

    def test_stopping_with_a_million_scans_waiting_for_the_disk_keeps_the_panel_answering(self):
        # A disk that takes nothing for a while (its write waits), then
        # 4 MB a second; the board fast, the lines short (one channel), so
        # that a million scans are soon waiting for it.
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5, ad_rate=10_000_000)], clock="real")
        slow, stall, disk = slow_disk(self.dir, 4_000_000)
        stall.touch()
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "slow/out.csv", "--record-channels",
                                 "0", ZEBUD_TRACE="", **disk)
            x = self.connect(xvfb)
            window, _ = x.wait_for_title(TITLE)
            left, top, width, height = x.geometry(window)

            clicks = []

            def answer():
                """How long a right click on the panel takes to be answered
                with its menu, in seconds; the menu is then closed."""
                before = x.viewable_windows()
                # Each somewhere else along the bottom edge: two at one spot
                # soon after each other would be a double click.
                clicks.append(left + 20 + 40 * len(clicks))
                start = time.monotonic()
                x.click(clicks[-1], top + height - 5, button=3)
                menu = wait_until(lambda: x.viewable_windows() - before, timeout=120,
                                  what="the menu")
                took = time.monotonic() - start
                # The next click reaches the panel once the menu has let the
                # pointer go.
                x.press_keys(ESCAPE)
                wait_until(lambda: not (x.viewable_windows() & menu) and not x.pointer_grabbed(),
                           what="the menu to close")
                return took

            first = answer()
            _, title = x.wait_for_title(
                TITLE, lambda t: WAITING.search(t) and number(WAITING.search(t)[1]) >= 1_000_000,
                timeout=180)
            before = answer()  # a click with the backlog, before stopping
            x.set_input_focus(window)
            x.press_keys(CONTROL, LETTER_R)  # Stop recording
            _, finishing = x.wait_for_title(TITLE, FINISHING.search, timeout=120)
            waiting = number(FINISHING.search(finishing)[2] or "0")
            stall.unlink()  # the disk takes lines again, slowly
            answers = [answer() for _ in range(5)]
            # Still draining: the clicks were answered while the backlog was written.
            self.assertRegex(x.title(window), FINISHING)
            window, title = x.wait_for_title(TITLE, RECORDED.search, timeout=300)
            err = self.close(x, window, program)
        written = number(RECORDED.search(title)[1])
        print(f"stopping with {waiting:,} scans waiting for the disk: right click answered in "
              f"{', '.join(f'{1000 * a:.1f}' for a in answers)} ms (median "
              f"{1000 * statistics.median(answers):.1f} ms; {1000 * first:.1f} ms at first, "
              f"{1000 * before:.1f} ms with the backlog before stopping); {written:,} scans "
              "recorded", file=sys.stderr)
        self.assertGreaterEqual(waiting, 1_000_000)
        self.assertLess(statistics.median(answers), 0.1)
        self.assertNotIn("stopped", err)
        # Every scan taken until the stop is in the file.
        with open(slow / "out.csv") as text:
            lines = text.readlines()
        self.assertEqual(len(lines), 5 + written)
        self.assertGreaterEqual(written, waiting)
        self.assertEqual(lines[-1].split(",")[0], str(written - 1))
        self.assertEqual(lines[5].split(",")[2], "100")

    def test_a_recording_given_up_on_a_disk_that_takes_nothing_is_told_at_once(self):
        # The board fast, the lines short (one channel), so that the scans
        # waiting soon pass the limit (about two million) once the disk has
        # stopped taking anything.
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5, ad_rate=10_000_000)], clock="real")
        slow, stall, disk = slow_disk(self.dir)
        out = slow / "out.csv"
        reason = "the disk does not keep up with the scans"
        with x11client.Xvfb() as xvfb:
            program = self.start(xvfb.display, "--record", "slow/out.csv", "--record-channels",
                                 "0", ZEBUD_TRACE="", **disk)
            x = self.connect(xvfb)
            said = StandardError(program)
            wait_until(lambda: out.exists() and out.read_text().count("\n") > 100)
            stall.touch()  # from the next write on, the disk takes nothing
            window, title = x.wait_for_title(TITLE, STOPPING.search, timeout=180)
            shown = time.monotonic()
            self.assertEqual(STOPPING.search(title)[2], reason)
            # The title is brought up to date once a second at the latest:
            # the line, said when the recording was given up, is there
            # within a second of the title, while the write still waits.
            told = re.compile(r"Haldenview: recording slow/out\.csv stopping after " + NUMBER
                              + r" scans: " + reason + r"\n")
            wait_until(lambda: told.search(said.text()) or time.monotonic() > shown + 1.0)
            told_at = time.monotonic() - shown
            self.assertRegex(said.text(), told, "standard error, while the disk takes nothing")
            self.assertLess(told_at, 1.0)
            # Counting the lines already in the file (the write held up has
            # added none), every one of them whole.
            recorded = Recorded(self, out.read_text())
            check_fixed(self, recorded, channels=[0])
            self.assertEqual(len(recorded.rows), number(told.search(said.text())[1]))
            # The disk takes lines again: the write held up ends, and the
            # recording with it, the final count told once more.
            stall.unlink()
            window, title = x.wait_for_title(TITLE, STOPPED.search, timeout=60)
            self.assertEqual(STOPPED.search(title)[2], reason)
            err = said.rest(lambda: self.close(x, window, program))
        recorded = Recorded(self, out.read_text())
        check_fixed(self, recorded, channels=[0])
        self.assertEqual(recorded.numbers(), list(range(len(recorded.rows))))
        self.assertEqual(len(recorded.rows), number(STOPPED.search(title)[1]))
        self.assertEqual(len(told.findall(err)), 1, err)
        self.assertIn(f"Haldenview: recording slow/out.csv stopped after {STOPPED.search(title)[1]} "
                      f"scans: {reason}\n", err)
        print(f"given up on a disk that takes nothing: told {1000 * told_at:.0f} ms after the "
              f"title showed it", file=sys.stderr)


def shared_pending(pid):
    """The signals waiting for any thread of process pid to take them."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("ShdPnd:"):
            mask = int(line.split()[1], 16)
            return {s for s in signal.Signals if mask & (1 << (s - 1))}
    return set()


def python_with(module):
    """The python3 that has `module` (Debian's, where python3 on PATH is
    another one), or None."""
    for python in dict.fromkeys([shutil.which("python3"), "/usr/bin/python3"]):
        if python and subprocess.run([python, "-c", f"import {module}"],
                                     capture_output=True).returncode == 0:
            return python
    return None


PANDAS = python_with("pandas")


@unittest.skipUnless(PANDAS, "needs python3-pandas")
class ManualExample(SimTestCase):
    """The manual page's example of a recording read with pandas, as it is
    written there: the program started as it says (ended by SIGINT as
    timeout ends it, once the file has lines), then its scripts."""

    def example(self):
        page = pathlib.Path(__file__).resolve().parents[2] / "man" / "Haldenview.1"
        found = [script for script in doc_examples.man_examples(page) if "read_csv" in script]
        self.assertEqual(len(found), 1, found)
        script = found[0].replace("\\\n", "")
        command = re.match(r"timeout -s INT \d+ (env .*Haldenview .*)\n", script)
        self.assertIsNotNone(command, script)
        programs = re.findall(r"^python3 -c '([^']*)'$", script, re.M)
        self.assertEqual(len(programs), 2, script)
        return shlex.split(command[1]), programs

    def test_the_pandas_example_reads_a_recording_with_gaps_and_plots_it(self):
        command, (summary, plot) = self.example()
        at = command.index("Haldenview")
        self.assertEqual(command[0], "env")
        # A board that fails every 7th scan: some of the every 10th scans
        # recorded are missing.
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5, ad_fail_every=7)], clock="real")
        env = self.env(LSAN_OPTIONS=LSAN, **dict(a.split("=", 1) for a in command[1:at]))
        env.pop("DISPLAY", None)  # without a desktop
        program = subprocess.Popen([str(BIN / "Haldenview"), *command[at + 1:]], cwd=self.dir,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        run = self.dir / "run.csv"

        def rows():
            if not run.exists():
                return 0
            with run.open() as text:
                return sum(1 for line in text if line[0].isdigit())
        wait_until(lambda: rows() >= 300 or program.poll() is not None, timeout=60,
                   what="300 lines in run.csv")
        program.send_signal(signal.SIGINT)
        _, err = program.communicate(timeout=60)
        self.assertEqual(program.returncode, -signal.SIGINT, err.decode(errors="replace"))

        recorded = Recorded(self, run.read_text())
        check_fixed(self, recorded, channels=[4, 5, 6, 7])
        numbers = recorded.numbers()
        # The scans missing between the first row and the last, as the
        # file's gap lines count them.
        inside = [line for line, before in recorded.gaps if 0 < before < len(numbers)]
        missing = sum(int(re.match(r"# gap: (\d+) scans? from", line)[1]) for line in inside)
        self.assertGreater(missing, 0)
        self.assertEqual((numbers[-1] - numbers[0]) // 10 + 1 - len(numbers), missing)

        # The summary needs pandas alone: here matplotlib cannot be imported.
        blocked = self.dir / "no-matplotlib"
        (blocked / "matplotlib").mkdir(parents=True)
        (blocked / "matplotlib" / "__init__.py").write_text(
            'raise ImportError("matplotlib is not installed")\n')
        scripts = {k: v for k, v in env.items() if k not in ("PYTHONPATH", "QT_QPA_PLATFORM")}
        result = subprocess.run([PANDAS, "-c", summary], cwd=self.dir, capture_output=True,
                                text=True, timeout=120, env={**scripts, "PYTHONPATH": str(blocked)})
        self.assertEqual(result.returncode, 0, result.stderr)
        # The columns' summary (pandas shows the first and last columns).
        self.assertRegex(result.stdout, r"\bvolts7\b")
        self.assertRegex(result.stdout, rf"(?m)^count +{len(numbers)}(\.0+)? ")
        self.assertIn(f"\nscans missing: {missing}\n", result.stdout)

        if python_with("matplotlib") != PANDAS:
            print("the plot not drawn: no python3-matplotlib", file=sys.stderr)
            return
        result = subprocess.run([PANDAS, "-c", plot], cwd=self.dir, capture_output=True,
                                text=True, timeout=120, env=scripts)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.dir / "volts4.png").read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


class CommandLine(SimTestCase):
    def test_a_choice_that_cannot_be_read_is_a_usage_error_of_one_line(self):
        self.write_sim([daq_board()])
        for args, message in (
                (["--record-channels", "0-16"],
                 "'0-16' is no list of channels (0 to 15 and ranges, such as 0-3,8)"),
                (["--record-channels=3-1"],
                 "'3-1' is no list of channels (0 to 15 and ranges, such as 0-3,8)"),
                (["--record-channels"], "option '--record-channels' needs a list of channels"),
                (["--record-every", "0"], "'0' is no number of scans (1 to 1000000000)"),
                (["--record-every=-5"], "'-5' is no number of scans (1 to 1000000000)"),
                (["--record-every", "1e3"], "'1e3' is no number of scans (1 to 1000000000)"),
                (["--record-every"], "option '--record-every' needs a number of scans")):
            with self.subTest(" ".join(args)):
                result = self.run_program("Haldenview", *args,
                                          env=self.env(QT_QPA_PLATFORM="xcb", DISPLAY=":65000"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(),
                                 f"Haldenview: {message}\nTry 'Haldenview --help' for more information.\n")
                self.assertEqual(self.trace_lines(), [])


class EndingSignals(SimTestCase):
    def record(self, out, **extra):
        """The program without a desktop, started recording to out; returned once
        the file has 100 lines."""
        env = self.env(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN, **extra)
        program = subprocess.Popen([str(BIN / "Haldenview"), "--record", str(out)], cwd=self.dir,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        wait_until(lambda: out.exists() and out.read_text().count("\n") > 100)
        return program

    def test_an_ending_signal_stops_the_recording_with_every_scan_then_ends_the_program(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        for signal_ in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal_.name):
                self.trace.unlink(missing_ok=True)
                out = self.dir / "out.csv"
                out.unlink(missing_ok=True)
                program = self.record(out)
                program.send_signal(signal_)
                _, err = program.communicate(timeout=20)
                self.assertEqual(program.returncode, -signal_, err.decode(errors="replace"))
                recorded = Recorded(self, out.read_text())
                check_fixed(self, recorded)
                scans = sum(1 for line in self.trace_lines() if line.startswith("zebADScan"))
                self.assertIn(scans - len(recorded.rows), (0, 1))

    def test_a_second_ending_signal_ends_the_program_at_once_on_a_disk_that_takes_nothing(self):
        self.write_sim([daq_board(ad=FIXED, dio_in=0xA5)], clock="real")
        slow, stall, disk = slow_disk(self.dir)
        out = slow / "out.csv"
        for first, second in ((signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGINT),
                              (signal.SIGTERM, signal.SIGHUP), (signal.SIGHUP, signal.SIGINT)):
            with self.subTest(f"{first.name}, then {second.name}"):
                held = self.dir / "held"
                for path in (out, stall, held):
                    path.unlink(missing_ok=True)
                program = self.record(out, **disk)
                stall.touch()  # from the next write on, the disk takes nothing
                wait_until(held.exists, what="a write held by the disk")
                written = out.read_text()  # all that reaches the file
                program.send_signal(first)
                # Taken: the recording is being finished, which the disk holds up.
                wait_until(lambda: first not in shared_pending(program.pid),
                           what=f"{first.name} to be taken")
                time.sleep(0.2)
                self.assertIsNone(program.poll(), "ended before every scan was written")
                program.send_signal(second)
                sent = time.monotonic()
                try:
                    _, err = program.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail(f"{second.name} did not end the program within 10 s")
                took = time.monotonic() - sent
                self.assertEqual(program.returncode, -second, err.decode(errors="replace"))
                self.assertLess(took, 1.0)
                self.assertEqual(out.read_text(), written)
                recorded = Recorded(self, written)
                check_fixed(self, recorded)
                self.assertEqual(recorded.numbers(), list(range(len(recorded.rows))))
                print(f"{first.name}, then {second.name}: ended {1000 * took:.0f} ms after "
                      f"{second.name}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
