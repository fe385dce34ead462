# SPDX-License-Identifier: GPL-2.0-or-later
"""calview on the zebud comedi backend, loading the stand-in comedilib: the
calibration EEPROM is the device's memory subdevice, one byte a channel."""
import json
import os
import unittest

from harness import SimTestCase

from calview_piped_e2e import (ADDRESS, CHOICE, MENU, boot_mode_screen,
                               calibration_image, dump)

STANDIN = os.environ["COMEDI_STANDIN"]
MEMORY = 3  # the subdevices: 0 analog in, 1 analog out, 2 8255, 3 memory


class CalviewOnComedi(SimTestCase):
    def comedi_env(self, memory=True):
        """A device with analog I/O and an 8255, and its memory subdevice
        holding the bytes of self.memory (or, without memory, comedi_test's
        analog I/O alone)."""
        extra = dict(ZEBUD_BACKEND="comedi", ZEBUD_COMEDI_LIBRARY=STANDIN,
                     STANDIN_LOG=str(self.dir / "calls.log"))
        if memory:
            extra["STANDIN_SHAPE"] = json.dumps({"subdevices": [
                {"type": "ai", "channels": 16, "reads": 1}, {"type": "ao", "channels": 4},
                {"type": "dio", "channels": 24, "groups": [8, 8, 4, 4]},
                {"type": "memory", "channels": 128, "file": str(self.memory)}]})
        return {k: v for k, v in self.env(**extra).items()
                if not k.startswith("STANDIN_") or k in extra}

    def calls(self):
        log = self.dir / "calls.log"
        return log.read_text().splitlines() if log.exists() else []

    def setUp(self):
        super().setUp()
        self.memory = self.dir / "memory.bin"

    def test_dumps_and_sets_the_boot_mode_in_the_memory_subdevice(self):
        image = calibration_image()
        self.memory.write_bytes(bytes(image))
        result = self.run_program("calview", stdin=b"1" + b"340\n" + b"1\n" + b"4" + b"11\n" + b"6",
                                  env=self.comedi_env())
        after = list(image)
        after[0:4] = image[64 + 44:68 + 44]
        expected = (CHOICE + b"1\n\n" + ADDRESS + MENU + b"1\n\n" + dump(image, True) +
                    MENU + b"4\n\n" + boot_mode_screen(4 + 4 * 7, "6") +
                    b"Enter new boot mode: \nDone\n\n" + MENU + b"6\n\n")
        self.assertEqual(result.stdout, expected)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        # The four boot bytes reached the device, and only they were written.
        writes = [line for line in self.calls() if line.startswith("comedi_data_write")]
        self.assertEqual(writes, ["comedi_data_write %d %d 0 %d" % (MEMORY, k, after[k])
                                  for k in range(4)])
        self.assertEqual(list(self.memory.read_bytes()), after)
        self.assertIn("zebSetEEPROM 1 0x3 0x%x = 0" % after[3], self.trace_lines())

    def test_device_without_memory_cannot_be_a_calibration_board(self):
        result = self.run_program("calview", stdin=b"2" + b"360\n" + b"6",
                                  env=self.comedi_env(memory=False))
        self.assertEqual(result.stdout, CHOICE + b"2\n\n" + ADDRESS + b"Could not initialize the board\n")
        self.assertEqual(result.stderr, b"zebud: comedi backend: /dev/comedi0: no memory subdevice "
                                        b"to hold the board's calibration EEPROM\n")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(self.calls(), ["comedi_open /dev/comedi0", "comedi_close"])

    def test_without_comedilib_the_library_does_not_open(self):
        result = self.run_program("calview", stdin=b"1340\n6",
                                  env=dict(self.comedi_env(), ZEBUD_COMEDI_LIBRARY=str(self.dir / "none.so")))
        self.assertEqual(result.stdout, b"Could not initialize ZEBUD\n")
        self.assertEqual(result.stderr, ("zebud: comedi backend: %s not found: install libcomedi0\n"
                                         % (self.dir / "none.so")).encode())
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
