# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview streaming from the board's own clock (--rate): the real program
on Qt's offscreen platform against a simulated board on the real clock,
recording to CSV. Every recorded scan must be the board's waves at its own
index over the rate, one after the other; a program held up past the
board's buffer gives one gap line with the scans lost, and records on."""
import math
import pathlib
import re
import signal
import subprocess
import time
import unittest

from harness import BIN, SimTestCase, daq_board, wait_until
from test_recording import Recorded

try:
    import h5py
except ImportError:  # Debian's python3-h5py (scripts/setup)
    h5py = None

LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
FIXED = 1234
# Channel 0 a triangle, channel 1 a sine (periods 7 and 13 ms, no whole
# number of scans at the rates below): a scan lost, given twice or timed
# wrong shows in their values.
TRIANGLE = {"wave": "triangle", "amplitude": 1000, "period_ms": 7}
SINE = {"wave": "sine", "amplitude": 2000, "period_ms": 13}
TIMED = re.compile(r"^# hardware-timed at ([0-9.]+) scans/s from "
                   r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
OVERRUN = re.compile(r"^# gap: (\d+) scans from (\d+\.\d{6}) s: overrun, the panel fell behind "
                     r"the board's buffer; streaming again$")


def exact_wave(signal_, ns):
    """A wave's value at `ns` since the library opened, before the board
    rounds it to a code."""
    period = signal_["period_ms"] * 1e6
    phase = math.fmod(ns, period) / period
    if signal_["wave"] == "sine":
        unit = math.sin(2 * math.pi * phase)
    else:
        unit = 4 * phase if phase < 0.25 else 2 - 4 * phase if phase < 0.75 else 4 * phase - 4
    return signal_["amplitude"] * unit


def wave(signal_, ns):
    """The simulated board's sample of a wave at `ns` since the library opened."""
    return max(-32768, min(32767, round(exact_wave(signal_, ns))))


def board_period_ns(rate):
    """The scan period the board's nanosecond timer runs for a rate asked for."""
    return round(1e9 / rate)


class Streaming(SimTestCase):
    def start(self, *args):
        env = self.env(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(self.dir),
                       LSAN_OPTIONS=LSAN)
        program = subprocess.Popen([str(BIN / "Haldenview"), *args], cwd=self.dir, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    def end(self, program):
        """SIGTERM: the recording finished whole, then the program ends by the signal."""
        program.send_signal(signal.SIGTERM)
        _, err = program.communicate(timeout=60)
        err = err.decode(errors="replace")
        self.assertEqual(program.returncode, -signal.SIGTERM, err)
        return err

    def rows(self, out):
        return max(0, out.read_bytes().count(b"\n") - 6) if out.exists() else 0

    def streamed(self, out):
        """A stream's recording: its timing line (the fifth comment line) and
        the rest as any recording is read."""
        lines = out.read_text().split("\n")
        timed = TIMED.match(lines[4])
        self.assertTrue(timed, lines[4])
        self.assertEqual(lines[3], "# recorded: channels 0-15 of every scan")
        return float(timed[1]), Recorded(self, "\n".join(lines[:4] + lines[5:]))

    def check_waves(self, rows, period_ns):
        """Every row is the board's waves at t0 + index x period, for one t0
        (the stream's start on the board's clock, unknown to the test): found
        from the first rows to 10 ns, then held to within one code."""
        first = rows[0]
        k0 = first["index"]
        candidates = [t0 for t0 in range(0, 7 * 13 * 1_000_000, 1000)
                      if abs(wave(TRIANGLE, t0 + k0 * period_ns) - first["code0"]) <= 1
                      and abs(wave(SINE, t0 + k0 * period_ns) - first["code1"]) <= 1]
        self.assertTrue(candidates, first)

        def worst(t0, some):
            return max(max(abs(wave(TRIANGLE, t0 + r["index"] * period_ns) - r["code0"]),
                           abs(wave(SINE, t0 + r["index"] * period_ns) - r["code1"]))
                       for r in some)
        t0 = min(candidates, key=lambda t: worst(t, rows[:200]))
        # Then to 10 ns, by the least squares of the codes against the waves
        # before rounding: where a wave is steepest a microsecond is about
        # one code, which a row's own rounding can make two.

        def squares(t0, some):
            return sum((exact_wave(TRIANGLE, t0 + r["index"] * period_ns) - r["code0"]) ** 2
                       + (exact_wave(SINE, t0 + r["index"] * period_ns) - r["code1"]) ** 2
                       for r in some)
        t0 = min(range(t0 - 1000, t0 + 1001, 10), key=lambda t: squares(t, rows[:200]))
        for row in rows:
            t = t0 + row["index"] * period_ns
            self.assertLessEqual(abs(wave(TRIANGLE, t) - row["code0"]), 1, row)
            self.assertLessEqual(abs(wave(SINE, t) - row["code1"]), 1, row)
            self.assertEqual(row["code2"], FIXED, row)

    def parsed(self, recorded, rate):
        rows = []
        for row in recorded.rows:
            seconds = float(row["seconds"])
            rows.append({"number": int(row["scan"]), "seconds": seconds,
                         "index": round(seconds * rate), "code0": int(row["code0"]),
                         "code1": int(row["code1"]), "code2": int(row["code2"])})
        return rows

    def test_every_recorded_scan_is_the_boards_waves_at_its_index_over_the_rate(self):
        ad = [TRIANGLE, SINE] + [FIXED] * 14
        self.write_sim([daq_board(ad=ad, dio_in=0xA5, ad_rate=160000)], clock="real")
        out = self.dir / "out.csv"
        program = self.start("--rate", "3000", "--record", str(out), "--chart")
        wait_until(lambda: self.rows(out) > 6000, what="two seconds of scans")
        err = self.end(program)
        rate, recorded = self.streamed(out)
        period = board_period_ns(3000)
        self.assertEqual(rate, 1e9 / period)  # the rate the board runs: 3000.003000003
        self.assertEqual(recorded.gaps, [], err)
        rows = self.parsed(recorded, rate)
        self.assertEqual([r["number"] for r in rows], list(range(len(rows))))
        k0 = rows[0]["index"]
        self.assertEqual([r["index"] for r in rows], list(range(k0, k0 + len(rows))))
        for row in rows:
            # Microseconds of index / rate from the stream's start, cut, not rounded.
            self.assertEqual(round(row["seconds"] * 1e6), row["index"] * period // 1000, row)
        self.check_waves(rows, period)
        for row in recorded.rows:
            self.assertEqual(row["input"], "165")
        # The scans came from the stream alone.
        self.assertFalse([line for line in self.trace_lines() if line.startswith("zebADScan ")])
        self.assertEqual(sum(1 for line in self.trace_lines()
                             if line.startswith("zebADStreamStart")), 1)
        # SIGTERM stopped the stream and freed the library before ending.
        self.assertEqual([line.split(" ")[0] for line in self.trace_lines()[-2:]],
                         ["zebADStreamStop", "zebFree"])

    def test_a_program_held_past_the_buffer_writes_one_gap_with_the_count_and_records_on(self):
        ad = [TRIANGLE, SINE] + [FIXED] * 14
        self.write_sim([daq_board(ad=ad, dio_in=0xA5, ad_rate=400000)], clock="real")
        out = self.dir / "out.csv"
        rate_asked, buffer_scans = 20000, 65536  # the board's buffer: 3.3 s of 16-channel scans
        program = self.start("--rate", str(rate_asked), "--record", str(out))
        wait_until(lambda: self.rows(out) > rate_asked // 2, what="half a second of scans")
        program.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        # Held past the buffer on the board's real clock: the overrun needs
        # the time to pass, there is nothing to poll for.
        time.sleep(buffer_scans / rate_asked + 1.5)
        program.send_signal(signal.SIGCONT)
        held = time.monotonic() - stopped
        wait_until(lambda: b"# gap: " in out.read_bytes(), what="the gap line")
        before_end = self.rows(out)
        wait_until(lambda: self.rows(out) > before_end + rate_asked, what="a second more")
        err = self.end(program)

        rate, recorded = self.streamed(out)
        period = board_period_ns(rate_asked)
        self.assertEqual(len(recorded.gaps), 1, recorded.gaps)
        line, before = recorded.gaps[0]
        gap = OVERRUN.match(line)
        self.assertTrue(gap, line)
        lost = int(gap[1])
        # The board stopped once its buffer was full and counted from there
        # to the read that found it: the time held, less the buffer.
        self.assertGreater(lost, (held - 0.5) * rate - buffer_scans, line)
        self.assertLess(lost, (held + 5) * rate, line)
        rows = self.parsed(recorded, rate)
        first, then = rows[:before], rows[before:]
        self.assertGreater(len(then), rate_asked // 2)
        # Numbered on: the scans lost keep their numbers.
        numbers = [r["number"] for r in rows]
        self.assertEqual(numbers, list(range(before)) + list(range(before + lost,
                                                                   before + lost + len(then))))
        # The gap starts at the first scan lost, right after the last read.
        self.assertEqual(round(float(gap[2]) * 1e6), (first[-1]["index"] + 1) * period // 1000)
        self.assertGreaterEqual(then[0]["seconds"], float(gap[2]) + lost / rate - 1e-6)
        for part in (first, then):
            k0 = part[0]["index"]
            self.assertEqual([r["index"] for r in part], list(range(k0, k0 + len(part))))
            self.check_waves(part, period)
        self.assertEqual(sum(1 for line in self.trace_lines()
                             if line.startswith("zebADStreamStart")), 2, err)

    def streamed_scans(self):
        """The scans the library's stream reads have given so far."""
        return sum(int(line.rsplit(" ", 1)[1]) for line in self.trace_lines()
                   if line.startswith("zebADStreamRead") and " scans " in line)

    @unittest.skipUnless(h5py, "needs h5py")
    def test_an_h5_recording_holds_every_scan_of_the_stream_as_codes(self):
        ad = [TRIANGLE, SINE] + [FIXED] * 14
        self.write_sim([daq_board(ad=ad, dio_in=0xA5, ad_rate=160000)], clock="real")
        out = self.dir / "out.h5"
        program = self.start("--rate", "3000", "--record", str(out))
        wait_until(lambda: self.streamed_scans() > 6000, what="two seconds of scans")
        err = self.end(program)
        period = board_period_ns(3000)
        with h5py.File(out, "r") as f:
            codes = f["/codes"]
            self.assertEqual(codes.dtype, "int16")
            self.assertEqual(codes.shape[1], 16)
            self.assertEqual(codes.attrs["scans_per_second"], 1e9 / period)
            self.assertEqual(codes.attrs["first_channel"], 0)
            self.assertRegex(str(codes.attrs["start_time"]),
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertEqual(f["/gaps"].shape[0], 0, err)
            rows = [{"index": r, "code0": int(c[0]), "code1": int(c[1]), "code2": int(c[2])}
                    for r, c in enumerate(codes[:])]
        # Every scan read from the start of the recording on: only those the
        # stream gave before it started (a few) are not in the file.
        self.assertIn(self.streamed_scans() - len(rows), range(0, 100))
        self.check_waves(rows, period)

    @unittest.skipUnless(h5py, "needs h5py")
    def test_an_h5_recording_held_past_the_buffer_has_one_gap_with_the_count(self):
        ad = [TRIANGLE, SINE] + [FIXED] * 14
        self.write_sim([daq_board(ad=ad, dio_in=0xA5, ad_rate=400000)], clock="real")
        out = self.dir / "out.h5"
        rate_asked, buffer_scans = 20000, 65536
        program = self.start("--rate", str(rate_asked), "--record", str(out))
        wait_until(lambda: self.streamed_scans() > rate_asked // 2, what="half a second")
        program.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        time.sleep(buffer_scans / rate_asked + 1.5)  # past the buffer on the board's clock
        program.send_signal(signal.SIGCONT)
        held = time.monotonic() - stopped
        wait_until(lambda: sum(1 for line in self.trace_lines()
                               if line.startswith("zebADStreamStart")) == 2, what="the restart")
        after = self.streamed_scans()
        wait_until(lambda: self.streamed_scans() > after + rate_asked, what="a second more")
        self.end(program)
        period = board_period_ns(rate_asked)
        with h5py.File(out, "r") as f:
            gaps = f["/gaps"][:]
            reasons = [r.decode() if isinstance(r, bytes) else r for r in f["/gap_reasons"][:]]
            codes = f["/codes"][:]
        self.assertEqual(len(gaps), 1, gaps)
        first, lost, exact = (int(v) for v in gaps[0])
        self.assertEqual(exact, 1)
        self.assertGreater(lost, (held - 0.5) * rate_asked - buffer_scans)
        self.assertLess(lost, (held + 5) * rate_asked)
        self.assertEqual(reasons, ["overrun, the panel fell behind the board's buffer; "
                                   "streaming again"])
        # Rows before the gap are scans 0..first-1, the rest the new stream's.
        self.assertGreater(len(codes) - first, rate_asked // 2)
        for part in (codes[:first], codes[first:]):
            self.check_waves([{"index": r, "code0": int(c[0]), "code1": int(c[1]),
                               "code2": int(c[2])} for r, c in enumerate(part)], period)

    def test_an_h5_recording_without_a_stream_is_refused_and_the_panel_runs_on(self):
        self.write_sim([daq_board(ad=[FIXED] * 16)], clock="real")
        program = self.start("--record", "out.h5")
        wait_until(lambda: sum(1 for line in self.trace_lines()
                               if line.startswith("zebADScan ")) > 100, what="scans")
        err = self.end(program)
        self.assertIn("Haldenview: cannot record to out.h5: an HDF5 recording needs a stream "
                      "(--rate, or the menu's Stream at a fixed rate)\n", err)
        self.assertFalse((self.dir / "out.h5").exists())

    def test_a_rate_the_board_cannot_run_is_told_and_the_panel_scans_as_before(self):
        self.write_sim([daq_board(ad=[FIXED] * 16, ad_rate=100000)], clock="real")
        out = self.dir / "out.csv"
        program = self.start("--rate", "1000000", "--record", str(out))
        wait_until(lambda: self.rows(out) > 100, what="scans recorded")
        err = self.end(program)
        self.assertIn("zebud: stream of channels 0-15 at 1000000 scans/s refused: the board "
                      "streams 16 channels at 0.001 to 6250 scans/s\n", err)
        self.assertIn("Haldenview: cannot stream at 1000000 scans/s; scanning as without a "
                      "rate\n", err)
        recorded = Recorded(self, out.read_text())
        self.assertEqual(recorded.comments[3], "# recorded: channels 0-15 of every scan")
        self.assertGreater(sum(1 for line in self.trace_lines()
                               if line.startswith("zebADScan ")), 100)

    def test_a_rate_that_is_no_number_is_a_usage_error_of_one_line(self):
        self.write_sim([daq_board()], clock="real")
        for value, message in (("abc", "'abc' is no rate (scans per second, a number above 0)"),
                               ("0", "'0' is no rate (scans per second, a number above 0)"),
                               ("-5", "'-5' is no rate (scans per second, a number above 0)"),
                               ("1e3", "'1e3' is no rate (scans per second, a number above 0)"),
                               ("", "option '--rate' needs a number of scans per second")):
            with self.subTest(value=value):
                program = self.start(f"--rate={value}")
                _, err = program.communicate(timeout=30)
                self.assertEqual(program.returncode, 2)
                self.assertEqual(err.decode(), f"Haldenview: {message}\n"
                                 "Try 'Haldenview --help' for more information.\n")
                self.assertEqual(self.trace_lines(), [])


if __name__ == "__main__":
    unittest.main()
