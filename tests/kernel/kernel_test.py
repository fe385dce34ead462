# SPDX-License-Identifier: GPL-2.0-or-later
"""The built programs on Debian's own kernel, booted under QEMU (guest.py),
as root, against the kernel's comedi_test driver and Debian's libcomedi0,
and on real port I/O. One boot runs checks.sh; each test judges what it sent.
A machine that cannot boot the guest fails here, saying why."""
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
                   ZEBUD_PYTHONPATH=ZEBUD_PYTHONPATH)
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
