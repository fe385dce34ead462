# SPDX-License-Identifier: GPL-2.0-or-later
"""The built programs on Debian's own kernel, booted under QEMU (guest.py),
as root, against the kernel's comedi_test driver and Debian's libcomedi0,
and on real port I/O. One boot runs checks.sh; each test judges what it sent.
A machine that cannot boot the guest fails here, saying why."""
import datetime
import json
import os
import pathlib
import struct
import subprocess
import sys
import unittest

import guest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
BIN = pathlib.Path(os.environ["BOARDTOOLS_BIN"])
CACHE = pathlib.Path(os.environ["KERNEL_CACHE"])
LOGS = pathlib.Path(os.environ["KERNEL_LOGS"])
STANDIN = os.environ["COMEDI_STANDIN"]
# The zebud Python module in the build tree, for Debian's python3 in the guest.
ZEBUD_PYTHONPATH = pathlib.Path(os.environ["ZEBUD_PYTHONPATH"])
# comedi_test then configures itself on /dev/comedi1, after the one legacy minor.
LEGACY_MINORS = 1
# comedi_test's period (us) for the streams (checks.sh): no multiple of a
# scan's, so that a lost run of scans shows in the wave.
PERIOD_US = 99991
READ_ERROR = b"\nEEPROM read error:  read operation timed out.\n\n"


def single(value):
    """value rounded to single precision, as Haldenview keeps volts."""
    return struct.unpack("f", struct.pack("f", value))[0]


def volts_of(sample):
    """The volts of sample on comedi_test's ±10 V, as Haldenview computes them."""
    return single((sample + 32768.0) * single(20 / 65536) - 10)


class OnTheKernel(unittest.TestCase):
    machine = None

    @classmethod
    def setUpClass(cls):
        env = dict(BOARDTOOLS_BIN=BIN, COMEDI_SHAPE=BIN / "comedi_shape",
                   KERNEL_CHECKS=BIN / "kernel_checks",
                   HALDENVIEW_CHECKS=BIN / "haldenview_kernel_checks",
                   ZEBUD_PYTHONPATH=ZEBUD_PYTHONPATH, STREAM_RATE=cls.STREAM_RATE,
                   PANEL_RATE=cls.PANEL_RATE, EVENT_RATE=cls.EVENT_RATE, PERIOD_US=PERIOD_US)
        try:
            cls.machine = guest.boot(HERE / "checks.sh", env, CACHE, LOGS, keep=[BIN, SOURCE, ZEBUD_PYTHONPATH],
                                 legacy_minors=LEGACY_MINORS)
        except guest.GuestError as error:
            raise AssertionError(f"the test machine: {error}") from None
        # Each record also as a file, to read what the guest showed.
        records = LOGS / "records"
        records.mkdir(exist_ok=True)
        for name, data in cls.machine.records.items():
            (records / name).write_bytes(data)
        steps = sorted(name[:-len(".seconds")] for name in cls.machine.records
                       if name.endswith(".seconds"))
        timing = ", ".join(f"{s} {cls.machine.text(s + '.seconds')} s" for s in steps)
        print(f"\nguest: {cls.machine.seconds:.1f} s from start to power-off ({timing})",
              file=sys.stderr)

    def step(self, name):
        """(status, stdout, stderr) of a step the job ran; fails when it did not run."""
        status = self.machine.status(name)
        if status is None:
            problem = self.machine.text("init.error") or "\n".join(self.machine.console.splitlines()[-20:])
            self.fail(f"the guest sent nothing of step {name}: {problem}")
        return status, self.machine.records[name + ".out"], self.machine.records[name + ".err"]

    def test_comedi_test_configures_itself_after_the_legacy_minors(self):
        status, out, _ = self.step("proc_comedi")
        self.assertEqual(status, 0)
        self.assertRegex(out.decode(), r"\n *%d: comedi_test +comedi_test +2\n" % LEGACY_MINORS)
        self.assertEqual(self.machine.text("device"), "/dev/comedi%d" % LEGACY_MINORS)

    def test_the_standin_comedilib_shows_what_the_kernel_driver_shows(self):
        status, real, err = self.step("shape")
        self.assertEqual((status, err), (0, b""))
        env = {k: v for k, v in os.environ.items() if not k.startswith("STANDIN_")}
        standin = subprocess.run([str(BIN / "comedi_shape"), STANDIN, "/dev/comedi0"],
                                 capture_output=True, env=env, timeout=60)
        self.assertEqual((standin.returncode, standin.stderr), (0, b""))
        self.maxDiff = None
        self.assertEqual(standin.stdout.decode().splitlines(), real.decode().splitlines())

    def gtest_passed(self, step):
        status, out, err = self.step(step)
        self.assertEqual(status, 0, (out + err).decode(errors="replace"))
        self.assertIn(b"[  PASSED  ]", out)
        self.assertNotIn(b"[  SKIPPED ]", out)

    def test_the_comedi_backend_on_the_kernel_driver(self):
        """Fewer channels, the board info, exact D/A to A/D loop-back, no
        digital lines, another program's lock and command, a device that goes
        and comes back, a stream of the eight inputs at 250,000 scans/s for
        10 s matching comedi_test's waveform sample for sample
        (kernel_checks.cpp)."""
        self.assertEqual(self.step("attach")[0], 0, self.step("attach")[2])
        self.gtest_passed("driver")

    def test_the_python_modules_stream_is_comedi_tests_waveform_sample_for_sample(self):
        """board.stream() of the eight inputs at 250,000 scans/s for 3 s,
        by Debian's python3 (python_stream_check.py): s.rate the device's
        own, every sample within one code of comedi_test's waveform at its
        scan's time, the device's count within 1 % of its rate by the time
        taken, no overrun and nothing told."""
        status, out, err = self.step("python_stream")
        self.assertEqual((status, err), (0, b""), (out + err).decode(errors="replace"))
        found = json.loads(out)
        print(f"python stream: {found}", file=sys.stderr)
        self.assertEqual(found["rate"], 250000)
        self.assertIsNone(found["overrun"], "scans lost")
        self.assertEqual(found["lost"], 0)
        self.assertEqual(found["checked"], 250000 * 3)
        self.assertEqual(found["unmatched_scan"], None,
                         "the scan that matches no first phase the scans before it do")
        self.assertGreater(found["phases"], 0)
        self.assertAlmostEqual(found["taken"] / found["elapsed"], found["rate"],
                               delta=found["rate"] / 100, msg=found)
        # Told once, at the opening, as Haldenview is.
        self.assertEqual(found["told"], ["comedi backend: /dev/comedi0: the device has no "
                                         "digital I/O subdevice"])

    def haldenview_built(self):
        if not (BIN / "haldenview_kernel_checks").exists():
            self.skipTest("Haldenview is not built (BOARDTOOLS_GUI is off)")

    def test_haldenview_shows_what_comedi_test_has_in_the_volts_it_says(self):
        """Offscreen, as root (haldenview_kernel_checks.cpp): the rows of
        channels 8-15 absent and one scan of the eight; each slider read back
        exactly on its input at the device's ±10 V; the digital boxes and
        lamps disabled and the lack told once; a detached driver told once,
        its rows without a value, read again once attached."""
        self.haldenview_built()
        status, out, err = self.step("haldenview_panel")
        text = (out + err).decode(errors="replace")
        self.assertEqual(status, 0, text)
        for case in ("theRowsOfChannelsEightToFifteenAreAbsentAndOneScanReadsTheEight",
                     "eachSliderReadsBackExactlyOnItsInputInTheDevicesVolts",
                     "theDigitalBoxesAndLampsAreDisabledAndTheLackToldOnce",
                     "aDetachedDeviceIsToldOnceShowsNoValueAndReadsAgainWhenAttached"):
            self.assertIn(f"PASS   : HaldenviewOnComediTest::{case}()", text)
        self.assertRegex(text, r"Totals: \d+ passed, 0 failed, 0 skipped")

    def test_haldenview_records_only_what_the_device_read_through_a_detach(self):
        """The program itself, recording on the legacy device while its
        driver is detached for a second: the file holds a gap line where the
        scans failed and only lines the device read, of its eight channels."""
        self.haldenview_built()
        status, out, err = self.step("haldenview_record")
        self.assertEqual((status, out), (130, b""), err.decode(errors="replace"))  # SIGINT's, as always
        legacy = "/dev/comedi0"
        told = [line for line in err.decode().splitlines() if line.startswith("zebud: ")]
        self.assertEqual(told, [
            f"zebud: comedi backend: {legacy}: the device has no digital I/O subdevice",
            f"zebud: comedi backend: {legacy}: the device has gone (unplugged, or its driver "
            "detached)"])
        summary = self.machine.text("haldenview_record.summary").splitlines()
        self.assertIn("# recorded: channels 0-7 of every scan", summary)
        codes = [f"code{c}" for c in range(8)]
        volts = [f"volts{c}" for c in range(8)]
        self.assertIn(",".join(["scan", "seconds"] + codes + volts), summary)
        gaps = [line for line in summary if " # gap: " in line]
        self.assertEqual(len(gaps), 1, summary)
        before, scans = gaps[0].split(" scans: # gap: ")
        self.assertRegex(scans, r"^\d+ scans? from \d+\.\d{6} s: zebADScan returned error code 7$")
        total = int(next(line for line in summary if line.endswith(" scans")).split()[0])
        self.assertGreater(int(before.split()[-1]), 100)
        self.assertGreater(total, int(before.split()[-1]) + 100, "scans after the driver came back")
        # Each distinct line of values: eight codes the device read (never a
        # failed scan's zeros on all eight) and their volts.
        lines = [line.split(" of,") for line in summary if " of," in line]
        self.assertTrue(lines, summary)
        for count, values in lines:
            fields = values.split(",")
            self.assertEqual(len(fields), 16, values)
            samples = [int(f) for f in fields[:8]]
            self.assertNotEqual(samples, [0] * 8, f"{count} lines of zeros")
            # Recorded as the shortest text that reads back as the same single.
            self.assertEqual([single(float(f)) for f in fields[8:]],
                             [volts_of(s) for s in samples], values)

    # Streams the programs recorded into HDF5 on comedi_test (checks.sh),
    # each file held in the guest against the driver's waveform
    # (stream_check.py). The emulated machine (TCG, one CPU, its kernel's
    # comedi_test timer on the same CPU) keeps haldenrec at 250,000 scans/s
    # of eight channels into HDF5 (docs/performance.md: the stream
    # benchmark), with about 0.4 of the emulated CPU to spare. Like the
    # library's and the Python module's own checks at that rate it needs the
    # host's cores free (RUN_SERIAL): with a two-job build beside it, it
    # overran after 7.4 s (one run) as the library's check kept only 238,102
    # scans/s of comedi_test's 250,000.
    STREAM_RATE = 250000
    # Haldenview's panel, chart and recording share that one emulated CPU
    # with the device. At 250,000, with its HDF5 code run before the
    # device's clock starts (as haldenrec's is), it kept every sample and no
    # gap in each run, but the pace only on a quiet host: 4,700,103 scans in
    # 18.87 s to the signal (0.9965 of the rate, one run, load under 1.5);
    # with a load of 3.5 to 4.5 on two cores 0.88 (4,067,865 in 18.6 s),
    # and 0.68 with the guest itself starved (its 20 s sleep took 27). Not
    # yet shown to keep up reliably there, so it streams at 100,000 (1.001
    # of the rate in 18.7 s on that busy host).
    PANEL_RATE = 100000
    # The checks of an event (a stop, a detach) stream where the emulated
    # machine keeps up with room to spare even on a busy host, so that the
    # one overrun is the stop's.
    EVENT_RATE = 100000

    def stream_file(self, step, rate=None):
        """What stream_check.py found in the file step recorded."""
        status, out, err = self.step(step + "_check")
        self.assertEqual((status, err), (0, b""), err.decode(errors="replace"))
        verdict = json.loads(out)
        self.assertNotIn("error", verdict)
        self.assertEqual((verdict["rate"], verdict["first_channel"], verdict["channels"]),
                         (rate or self.STREAM_RATE, 0, 8))
        return verdict

    def assertEveryRowIsTheWaveAtItsScan(self, verdict):
        """Each run of rows between gaps follows comedi_test's wave scan after
        scan from one first phase, within one code: none made up, repeated or
        left out."""
        self.assertTrue(verdict["runs"], verdict)
        for run in verdict["runs"]:
            self.assertGreater(run["rows"], 0, verdict["runs"])
            self.assertGreaterEqual(run["phases"], 1, verdict["runs"])
            self.assertEqual((run["bad"], run["first_bad"]), (0, None), verdict["runs"])

    def recorder_lines(self, err):
        return [line for line in err.decode(errors="replace").splitlines()
                if line.startswith("haldenrec: ")]

    def test_haldenrec_streams_comedi_test_into_hdf5_sample_for_sample(self):
        """haldenrec, 8 channels at STREAM_RATE scans/s for 10 s of the
        device's clock into HDF5: every sample comedi_test's waveform at its
        scan's time, rate x 10 scans in the time from the file's start to the
        recorder's end within 1 %, no gap."""
        status, out, err = self.step("recorder_stream")
        self.assertEqual(status, 0, err.decode(errors="replace"))
        verdict = self.stream_file("recorder_stream")
        self.assertEqual(verdict["gaps"], [])
        self.assertEqual(verdict["rows"], self.STREAM_RATE * 10)
        self.assertEveryRowIsTheWaveAtItsScan(verdict)
        self.assertEqual(len(verdict["runs"]), 1)
        started = datetime.datetime.fromisoformat(verdict["start_time"].replace("Z", "+00:00"))
        elapsed = float(out.split()[-1]) - started.timestamp()
        print(f"recorder: {verdict['rows']} scans in {elapsed:.3f} s", file=sys.stderr)
        # The device's clock no faster than its rate by 1 %; the recorder's
        # end comes after closing the file and leaving, 0.7 s measured
        # under emulation, so the bound the other way is looser.
        self.assertGreaterEqual(elapsed, 10 * 0.99)
        self.assertLess(elapsed, 10 + 2)
        lines = self.recorder_lines(err)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[1].startswith(f"haldenrec: ended by its time: {self.STREAM_RATE * 10} "
                                            "scans recorded, 0 gaps, "), lines)

    def test_haldenrec_stopped_past_its_buffer_records_one_overrun_gap_and_goes_on(self):
        """haldenrec at 100,000 scans/s with a buffer of 100,000 scans (1 s),
        stopped (SIGSTOP) for 2 s: one gap, told once, the count the
        recorder's clock gave (comedi cannot count) agreeing with where
        comedi_test's wave says the second stream began; the rows before and
        after it each the wave scan after scan, none made up, and the
        recording going on to its end. Nothing here depends on when the stop
        falls or how long the emulated machine takes to start."""
        status, _, err = self.step("recorder_stopped")
        self.assertEqual(status, 0, err.decode(errors="replace"))
        verdict = self.stream_file("recorder_stopped", self.EVENT_RATE)
        gaps = [line for line in self.recorder_lines(err) if " gap at scan " in line]
        self.assertEqual(len(gaps), 1, self.recorder_lines(err))
        self.assertEqual(len(verdict["gaps"]), 1, verdict["gaps"])
        first, count, counted = verdict["gaps"][0]
        self.assertEqual(counted, 0, "comedi cannot count the scans an overrun lost")
        self.assertRegex(verdict["reasons"][0], r"^overrun: ")
        self.assertIn(f"haldenrec: gap at scan {first} ", gaps[0])
        self.assertEqual(len(verdict["runs"]), 2, verdict["runs"])
        self.assertEveryRowIsTheWaveAtItsScan(verdict)
        before, after = verdict["runs"]
        self.assertEqual(before["rows"], first, "the rows before the gap are the scans before it")
        self.assertGreater(count, 0, verdict["gaps"])
        # The recording goes on after the gap, to the run's end on the
        # device's clock (scans counted with the lost ones).
        self.assertGreater(after["rows"], self.EVENT_RATE // 2, verdict["runs"])
        self.assertEqual(verdict["rows"] + count, self.EVENT_RATE * 6)
        # Each stream's first scan has the phase of the guest's clock (us)
        # when it began: the second began (p1 - p0) mod P after the first,
        # where the file puts it (first + count) scan periods after. The
        # recorder's clock is off by the time a stream takes to start under
        # emulation, milliseconds, far less than half the period (50 ms).
        scan_us = 1e6 / self.EVENT_RATE
        placed = (first + count) * scan_us
        off = (after["p0"] - before["p0"] - placed + PERIOD_US / 2) % PERIOD_US - PERIOD_US / 2
        print(f"recorder stopped: {count} scans lost by the recorder's clock, "
              f"{off / scan_us:+.0f} by the wave", file=sys.stderr)
        self.assertLess(abs(off), 25_000, f"the gap's count is {off / 1000:+.1f} ms from the wave's")

    def test_haldenrec_recording_on_when_its_device_is_asked_to_detach_mid_stream(self):
        """comedi_config -r 3 s into a 6 s recording: the kernel refuses to
        detach a device whose command runs (EBUSY), so a device cannot go
        mid-stream on comedi_test; haldenrec records on, the HDF5 file whole
        and every row in it the wave at its scan, no gap."""
        status, out, err = self.step("recorder_detached")
        text = err.decode(errors="replace")
        self.assertEqual(status, 0, text)
        self.assertEqual(out, b"comedi_config -r: 1\n")
        self.assertIn("Device or resource busy", text)
        self.assertNotIn("the device has gone", text)
        verdict = self.stream_file("recorder_detached", self.EVENT_RATE)
        self.assertEqual(verdict["gaps"], [])
        self.assertEqual(verdict["rows"], self.EVENT_RATE * 6)
        self.assertEveryRowIsTheWaveAtItsScan(verdict)

    def test_haldenview_streams_comedi_test_into_hdf5_sample_for_sample(self):
        """Haldenview offscreen with --rate PANEL_RATE --record FILE.h5 for
        about 20 s (its start under emulation takes several), ended by
        SIGINT: every sample comedi_test's waveform at its scan's time, no
        gap, and the scans in the file the rate x the time from the file's
        start to the signal within 1 %: a loop that fell behind without
        overrunning would leave the rest of the buffer unread."""
        self.haldenview_built()
        status, out, err = self.step("panel_stream")
        self.assertEqual(status, 130, err.decode(errors="replace"))  # SIGINT's, as always
        verdict = self.stream_file("panel_stream", self.PANEL_RATE)
        self.assertEqual(verdict["gaps"], [])
        self.assertEveryRowIsTheWaveAtItsScan(verdict)
        self.assertEqual(len(verdict["runs"]), 1)
        started = datetime.datetime.fromisoformat(verdict["start_time"].replace("Z", "+00:00"))
        signalled, ended = (float(t) - started.timestamp() for t in out.split())
        print(f"Haldenview: {verdict['rows']} scans, {signalled:.3f} s to the signal, "
              f"{ended:.3f} s to its end", file=sys.stderr)
        self.assertGreaterEqual(signalled, 10, "the stream ran less than 10 s")
        # The scans read after the signal, while the recording finishes, are
        # in the file too: the device's clock bounds them from above.
        self.assertGreaterEqual(verdict["rows"], self.PANEL_RATE * signalled * 0.99)
        self.assertLessEqual(verdict["rows"], self.PANEL_RATE * ended * 1.01)

    def test_a_user_needs_the_iocard_group_and_is_told_so(self):
        self.gtest_passed("outside_the_group")
        self.gtest_passed("in_the_group")

    def test_calview_says_in_one_line_why_a_device_without_memory_is_no_calibration_board(self):
        status, out, err = self.step("calview")
        self.assertEqual(status, 2, out)
        self.assertTrue(out.endswith(b"Could not initialize the board\n"), out)
        device = self.machine.text("device")
        self.assertEqual(err.decode(), "zebud: comedi backend: %s: no memory subdevice to hold "
                         "the board's calibration EEPROM\n" % device)

    def test_the_test_driver_unloads_once_nothing_uses_it(self):
        status, out, err = self.step("unload")
        self.assertEqual((status, err), (0, b""))
        self.assertNotIn(b"comedi_test", out)

    def test_portwise_as_root_finds_no_board_on_an_empty_bus_and_no_permission_problem(self):
        status, out, err = self.step("portwise_ioport")
        self.assertEqual(status, 1, out)
        self.assertTrue(out.endswith(
            b"Reading configuration from EEPROM at base address 0x300" + READ_ERROR), out)
        self.assertEqual(err, b"")
        # The ports were really reached: the board's busy bit read as an empty bus.
        trace = self.machine.text("portwise_ioport.trace").splitlines()
        self.assertIn("zebOutp 0x304 0x10", trace)
        self.assertIn("zebInp 0x304 0xff", trace)


if __name__ == "__main__":
    unittest.main()
