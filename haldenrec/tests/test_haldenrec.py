# SPDX-License-Identifier: GPL-2.0-or-later
"""haldenrec, the console recorder, run as a user runs it against the simulated
Halden board, its recordings read back with h5py and as CSV: every sample is
the board's wave at its scan's time, the scans are counted, an overrun is one
gap, and the exit statuses are those the manual gives."""
import os
import re
import signal
import subprocess
import time

import pathlib

import h5py
import numpy

import doc_examples
from harness import BIN, PtyProgram, SimTestCase, daq_board, limited_files

PAGE = pathlib.Path(__file__).resolve().parents[2] / "man" / "haldenrec.1"

# Waves whose periods are no multiple of a scan's, so that a scan lost or
# given twice shows; channel 3 a constant.
WAVES = [
    {"wave": "sine", "amplitude": 30000, "period_ms": 7, "offset": 0},
    {"wave": "triangle", "amplitude": 20000, "period_ms": 13, "offset": 100},
    {"wave": "square", "amplitude": 1000, "period_ms": 3, "offset": -50},
    1234,
]


def wave_codes(signal_, times_ns):
    """The simulated board's sample of `signal_` at each time (nanoseconds
    since zebInit), worked out as docs/simulated-boards.md gives it."""
    times_ns = numpy.asarray(times_ns, dtype=numpy.float64)
    if isinstance(signal_, int):
        return numpy.full(times_ns.shape, signal_, dtype=numpy.int64)
    period = signal_["period_ms"] * 1e6
    phase = numpy.fmod(times_ns, period) / period
    if signal_["wave"] == "sine":
        unit = numpy.sin(2 * numpy.pi * phase)
    elif signal_["wave"] == "triangle":
        unit = numpy.where(phase < 0.25, 4 * phase,
                           numpy.where(phase < 0.75, 2 - 4 * phase, 4 * phase - 4))
    else:
        unit = numpy.where(phase < 0.5, 1.0, -1.0)
    value = signal_.get("offset", 0) + signal_["amplitude"] * unit
    rounded = numpy.where(value >= 0, numpy.floor(value + 0.5), -numpy.floor(-value + 0.5))
    return numpy.clip(rounded, -32768, 32767).astype(numpy.int64)


def period_ns(rate):
    """The simulated board's timer: whole nanoseconds."""
    return round(1e9 / rate)


class HaldenrecTest(SimTestCase):

    def run_rec(self, *args, timeout=120, **keys):
        return subprocess.run([str(BIN / "haldenrec"), *map(str, args)], capture_output=True,
                              timeout=timeout, cwd=self.dir, env=self.env(), **keys)

    def start_rec(self, *args):
        rec = subprocess.Popen([str(BIN / "haldenrec"), *map(str, args)], cwd=self.dir,
                               env=self.env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)

        def end():
            if rec.poll() is None:
                rec.kill()
                rec.wait()
            rec.stderr.close()
        self.addCleanup(end)
        return rec

    def assert_waves(self, codes, first_channel, first_scan, rate):
        """Every sample of rows `codes` (scans first_scan on) is its channel's
        wave at its scan's time on the board's clock, which a stream's first
        start sets at 0 on the virtual clock."""
        times = (numpy.arange(codes.shape[0], dtype=numpy.int64) + first_scan) * period_ns(rate)
        for column in range(codes.shape[1]):
            expected = wave_codes(WAVES[first_channel + column], times)
            wrong = numpy.flatnonzero(codes[:, column] != expected)
            self.assertEqual(wrong.size, 0,
                             f"channel {first_channel + column}: {wrong.size} samples differ, "
                             f"the first at row {wrong[:1]}")

    def test_a_ten_second_stream_of_a_million_samples_a_second_is_every_wave_sample(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000)])
        # A scaling file in the folder the recorder starts in, as Haldenview reads it.
        (self.dir / "hald.cfg").write_text("ADMAX=10\nADMIN=0\nDAMAX=5\nDAMIN=-5\n")
        result = self.run_rec("--rate", 250000, "--channels", "0-3", "--duration", 10,
                              "--record", "run.h5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         r"recording channels 0-3 at 250000 scans/s .* to 'run.h5'\n"
                         r"haldenrec: ended by its time: 2500000 scans recorded, 0 gaps, ")
        with h5py.File(self.dir / "run.h5", "r") as f:
            codes = f["codes"]
            self.assertEqual(codes.shape, (2_500_000, 4))
            self.assertEqual(codes.dtype, numpy.int16)
            self.assertEqual(codes.maxshape, (None, 4))
            self.assertIsNotNone(codes.chunks)
            self.assertEqual(codes.compression, "gzip")
            self.assertEqual(codes.attrs["scans_per_second"], 250000.0)
            self.assertEqual(codes.attrs["first_channel"], 0)
            self.assertRegex(codes.attrs["start_time"],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertIn("type 19", codes.attrs["board"])
            self.assertIn("0x280", codes.attrs["board"])
            self.assertIn(str(self.sim), codes.attrs["device"])
            # 0..10 V over the codes: code -32768 is 0 V, code 0 is 5 V.
            step = 10 / 65536
            self.assertEqual(list(codes.attrs["scale"]), [step] * 4)
            self.assertEqual(list(codes.attrs["offset"]), [5.0] * 4)
            self.assertEqual(f["gaps"].shape, (0, 3))
            self.assert_waves(codes[:], 0, 0, 250000)

    def test_csv_on_standard_output_has_haldenviews_columns_and_the_boards_times(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000)])
        result = self.run_rec("--rate", 1000, "--channels", "1-2", "--duration", 2,
                              "--record", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0],
                         "# Haldenview recording of the Halden data-acquisition board at 0x280")
        start = re.fullmatch(r"# start (\S+Z)", lines[1]).group(1)
        self.assertEqual(lines[2], "# scaling ADMAX=10.0 ADMIN=-10.0: "
                                   "volts = (code + 32768) * 0.00030517578 + -10.0")
        self.assertEqual(lines[3], "# recorded: channels 1,2 of every scan")
        self.assertEqual(lines[4], f"# hardware-timed at 1000 scans/s from {start}")
        self.assertEqual(lines[5], "scan,seconds,code1,code2,volts1,volts2")
        rows = [line.split(",") for line in lines[6:]]
        self.assertEqual(len(rows), 2000)
        self.assertEqual([int(r[0]) for r in rows], list(range(2000)))
        self.assertEqual([r[1] for r in rows], [f"{k / 1000:.6f}" for k in range(2000)])
        codes = numpy.array([[int(r[2]), int(r[3])] for r in rows])
        self.assert_waves(codes, 1, 0, 1000)
        volts = numpy.array([[float(r[4]), float(r[5])] for r in rows])
        self.assertTrue((numpy.abs(volts - ((codes + 32768) * (20 / 65536) - 10)) < 1e-5).all())
        self.assertEqual(result.stderr.decode().count("\n"), 2, "started and ended, one line each")

    def test_a_failing_board_ends_the_run_with_status_1_and_the_file_whole_up_to_it(self):
        # The stream fails at its 12345th scan: the 12344 before it are kept.
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000, ad_fail_every=12345)])
        for name in ("fail.h5", "fail.csv"):
            with self.subTest(name):
                result = self.run_rec("--rate", 100000, "--channels", "0-3", "--record", name)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("the stream failed after 12344 scans: zebADStreamRead returned "
                              "error code 7", result.stderr.decode())
                if name.endswith(".h5"):
                    with h5py.File(self.dir / name, "r") as f:
                        codes = f["codes"][:]
                else:
                    lines = (self.dir / name).read_text().splitlines()
                    codes = numpy.array([[int(v) for v in line.split(",")[2:6]]
                                         for line in lines if line[0].isdigit()])
                self.assertEqual(codes.shape, (12344, 4))
                self.assert_waves(codes, 0, 0, 100000)

    def test_a_file_size_limit_ends_the_run_with_status_1_and_the_file_whole(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000)])
        result = self.run_rec("--rate", 62500, "--duration", 1000, "--record", "big.h5",
                              preexec_fn=limited_files(3 << 20))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("writing the recording failed after", result.stderr.decode())
        self.assertIn("File too large", result.stderr.decode())
        with h5py.File(self.dir / "big.h5", "r") as f:
            codes = f["codes"][:]
        self.assertGreater(codes.shape[0], 0)
        self.assertEqual(codes.shape[1], 16)
        self.assert_waves(codes[:, :4], 0, 0, 62500)

    def test_command_lines_that_cannot_be_used_end_with_status_2(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=100_000)])
        for args, message in [
            ((), "no recording"),
            (("--record", "x.txt"), "is no recording's name"),
            (("--rate", "fast", "--record", "x.h5"), "'fast' is no number of scans a second"),
            (("--channels", "3-1", "--record", "x.h5"), "'3-1' is no run of channels"),
            (("--record", "x.h5", "--bogus"), "unknown option '--bogus'"),
            # 16 channels at 10,000 scans/s are more than the converter's 100,000
            # samples a second: the library says what the board can do.
            (("--rate", 10000, "--record", "x.h5"), "refused: the board streams 16 channels at"),
        ]:
            with self.subTest(args=args):
                result = self.run_rec(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr.decode())
        self.assertFalse((self.dir / "x.h5").exists())
        result = self.run_rec("--rate", 10, "--duration", 1, "--record", "missing/x.h5")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot record to 'missing/x.h5': No such file or directory",
                      result.stderr.decode())

    def test_the_ending_signals_end_the_run_with_status_0_and_the_file_whole(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000)], clock="real")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                path = self.dir / f"{sig.name}.h5"
                rec = self.start_rec("--rate", 20000, "--channels", "0-3", "--record", path)
                first = rec.stderr.readline().decode()
                self.assertIn("recording channels 0-3", first)
                time.sleep(0.3)
                rec.send_signal(sig)
                rest = rec.stderr.read().decode()
                self.assertEqual(rec.wait(30), 0, rest)
                self.assertIn(f"ended by {sig.name}: ", rest)
                scans = int(re.search(r"(\d+) scans recorded", rest).group(1))
                with h5py.File(path, "r") as f:
                    self.assertEqual(f["codes"].shape, (scans, 4))
                self.assertGreater(scans, 0)

    def test_an_overrun_is_one_gap_with_the_count_and_the_stream_goes_on(self):
        # The real clock: a recorder stopped for longer than its buffer (half a
        # second of scans) falls behind it. Channel 0's triangle climbs and
        # falls 6 codes a scan, so a scan lost or given twice within a run of
        # scans shows as a step of another size.
        triangle = {"wave": "triangle", "amplitude": 30000, "period_ms": 2000, "offset": 0}
        self.write_sim([daq_board(ad=[triangle, 77] + [0] * 14, ad_rate=1_000_000)],
                       clock="real")
        rec = self.start_rec("--rate", 10000, "--channels", "0-1", "--buffer", 5000,
                             "--record", "gap.h5")
        self.assertIn("recording channels 0-1", rec.stderr.readline().decode())
        time.sleep(0.5)
        rec.send_signal(signal.SIGSTOP)
        time.sleep(2.0)
        rec.send_signal(signal.SIGCONT)
        time.sleep(1.0)
        rec.send_signal(signal.SIGTERM)
        rest = rec.stderr.read().decode()
        self.assertEqual(rec.wait(30), 0, rest)
        gap_lines = re.findall(r"gap at scan (\d+) .*?(\d+) scans lost; the stream starts again",
                               rest)
        self.assertGreaterEqual(len(gap_lines), 1, rest)
        with h5py.File(self.dir / "gap.h5", "r") as f:
            codes = f["codes"][:]
            gaps = f["gaps"][:]
            reasons = list(f["gap_reasons"].asstr()[:])
        self.assertEqual(len(gaps), len(gap_lines))
        self.assertEqual([(int(a), int(b)) for a, b in gap_lines],
                         [(int(g[0]), int(g[1])) for g in gaps])
        first, lost, exact = (int(v) for v in gaps[0])
        self.assertEqual(exact, 1, "the simulated board counts what it lost")
        # Stopped 2 s with half a second of buffer: about 1.5 s of scans lost.
        self.assertGreater(lost, 10000)
        self.assertLess(lost, 25000)
        self.assertIn(f"{lost} scans lost", reasons[0])
        self.assertTrue((codes[:, 1] == 77).all())
        # Rows between gaps: consecutive scans, each step 6 codes (5 to 7 with
        # the rounding) but at the triangle's turns.
        bounds = [int(g[0]) - rows_before_lost(gaps, g) for g in gaps]
        edges = [0] + bounds + [len(codes)]
        for a, b in zip(edges, edges[1:]):
            steps = numpy.abs(numpy.diff(codes[a:b, 0].astype(numpy.int64)))
            odd = numpy.flatnonzero((steps < 5) | (steps > 7))
            self.assertLessEqual(odd.size, 2 * (1 + (b - a) // 10000),
                                 f"rows {a}-{b}: steps {steps[odd][:10]} at {odd[:10]}")
        self.assertGreater(len(codes) - bounds[0], 5000, "the stream went on after the gap")

    def test_on_a_terminal_a_progress_line_is_rewritten_in_place(self):
        self.write_sim([daq_board(ad=WAVES + [0] * 12, ad_rate=1_000_000)])
        program = PtyProgram([str(BIN / "haldenrec"), "--rate", "1000", "--duration", "3",
                              "--channels", "0-1", "--record", "t.h5"], self.env(), self.dir)
        self.addCleanup(program.close)
        program.wait(30)
        output = program.output.decode()
        self.assertEqual(program.status, 0, output)
        self.assertRegex(output, r"\r\x1b\[K[0-9.]+ s, \d+ scans/s, 3000 scans, [0-9.]+ [kM]B, 0 gaps")
        self.assertIn("ended by its time: 3000 scans recorded", output)

    def test_the_manual_pages_examples_work_as_written(self):
        # The default board's waves on channels 4 to 7, on the virtual clock.
        self.write_sim([daq_board(ad=[0] * 4 + WAVES + [0] * 8, ad_rate=100_000)])
        env = self.env(PATH=f"{BIN}:/usr/bin:/bin")
        scripts = [s for s in doc_examples.man_examples(PAGE) if doc_examples.runnable(s)]
        self.assertEqual(len(scripts), 2, "the HDF5 example and the CSV one; the logger's needs root")
        status, out = doc_examples.run_example(scripts[0], self.dir, env, self.dir)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"20000 scans of channels 4-7 at 10000 scans/s from \S+Z\n"
                              r"channel 4: -9\.1\d\d to 9\.1\d\d V in 1\.9999 s\n")
        self.assertNotIn("gap of", out)
        status, out = doc_examples.run_example(scripts[1], self.dir, env, self.dir)
        self.assertEqual(status, 0, out)
        # Standard error's lines go to the same place.
        lines = [l for l in out.splitlines() if not l.startswith("haldenrec: ")]
        self.assertIn("# hardware-timed at 1000 scans/s from ", lines[4])
        self.assertEqual(lines[5], "scan,seconds,code4,volts4")
        self.assertEqual(lines[6], "0,0.000000,0,0.0")
        self.assertEqual(len([l for l in lines if l[:1].isdigit()]), 3)


def rows_before_lost(gaps, gap):
    """The scans lost in the gaps before `gap`: a gap's first scan less these
    is its row in /codes."""
    return int(sum(int(g[1]) for g in gaps if int(g[0]) < int(gap[0])))


if __name__ == "__main__":
    import unittest
    unittest.main()
