# SPDX-License-Identifier: GPL-2.0-or-later
"""The programs on the ioport backend (real x86 port I/O) on a machine that
refuses port access, as these test machines do (ioperm answers ENOSYS). On a
machine that grants it, the cases that would touch a real port are skipped:
no test ever reads or writes a real I/O port."""
import ctypes
import os
import unittest

from harness import SimTestCase, analog_board

NO_ACCESS = b"zebud: no access to I/O ports 0x300-0x307: "
READ_ERROR = b"\nEEPROM read error:  read operation timed out.\n\n"


def port_access_refused():
    """Asks for the ports and gives them straight back; touches none of them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ioperm(0x300, 8, 1) == 0:
        libc.ioperm(0x300, 8, 0)
        return False
    return True


class IoportBackend(SimTestCase):
    def env(self, **extra):
        return super().env(ZEBUD_BACKEND="ioport", **extra)

    @unittest.skipUnless(port_access_refused(), "this machine grants port access")
    def test_portwise_reports_refused_ports_once_and_the_board_as_not_answering(self):
        result = self.run_program("portwise", "-d", "300")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(
            b"Reading configuration from EEPROM at base address 0x300" + READ_ERROR), result.stdout)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(NO_ACCESS), lines[0])
        self.assertIn(b"no I/O port access", lines[0])
        # The library reports the refusal as a nonzero status on the very first access.
        self.assertIn("zebOutp 0x304 0x10", self.trace_lines())

    def test_calview_reports_its_board_as_not_available(self):
        # Boards reached by handle exist only in the simulation: no port is touched.
        self.write_sim([analog_board(15, 0x300)])
        result = self.run_program("calview", stdin=b"10x300\n")
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertTrue(result.stdout.endswith(b"Could not initialize the board\n"), result.stdout)


if __name__ == "__main__":
    unittest.main()
