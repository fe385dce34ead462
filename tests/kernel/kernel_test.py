# SPDX-License-Identifier: GPL-2.0-or-later
"""The built programs on Debian's own kernel, booted under QEMU (guest.py),
as root, against the kernel's comedi_test driver and Debian's libcomedi0,
and on real port I/O. One boot runs checks.sh; each test judges what it sent.
A machine that cannot boot the guest fails here, saying why."""
import os
import pathlib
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
# comedi_test then configures itself on /dev/comedi1, after the one legacy minor.
LEGACY_MINORS = 1
READ_ERROR = b"\nEEPROM read error:  read operation timed out.\n\n"


# Haldenview on comedi_test (offscreen, as root) belongs here once the panel
# shows only what a board has (zebGetBoardInfo): a job step would start it
# with ZEBUD_BACKEND=comedi and a QTest harness would check that
# - rows 8-15 are absent (dimmed, no value), never 0, and rows 0-7 show the
#   inputs; no "A/D scan of channels 0..15 refused" line is printed;
# - the four sliders drive outputs 0-3 and each row 0-3 reads its slider's
#   volts exactly (the device's ±10 V range, not hald.cfg's defaults);
# - the digital boxes and lamps are disabled and the lack is told once;
# - detaching the driver (comedi_config -r) is told once, the panel keeps
#   running, records and charts no readings while it is gone, and reads
#   again once it is attached.


class OnTheKernel(unittest.TestCase):
    machine = None

    @classmethod
    def setUpClass(cls):
        env = dict(BOARDTOOLS_BIN=BIN, COMEDI_SHAPE=BIN / "comedi_shape",
                   KERNEL_CHECKS=BIN / "kernel_checks")
        try:
            cls.machine = guest.boot(HERE / "checks.sh", env, CACHE, LOGS, keep=[BIN, SOURCE],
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
        and comes back (kernel_checks.cpp)."""
        self.assertEqual(self.step("attach")[0], 0, self.step("attach")[2])
        self.gtest_passed("driver")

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
