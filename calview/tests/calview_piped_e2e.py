# SPDX-License-Identifier: GPL-2.0-or-later
"""calview with its standard input piped: every byte is one key press, and the
end of the input ends the program at any place that waits for a key."""
import unittest

from harness import SimTestCase, analog_board, project_version

CHOICE = b"Choose board type: \n1) Varnel\n2) Kestrin\n3) Mobrey\n: "
ADDRESS = b'Enter the base address (e.g. "0x300"): '
MENU = (b"\nMenu:\n1) Dump EEPROM Contents in HEX\n2) Dump EEPROM Contents in DECIMAL\n"
        b"3) View A/D Calibration settings\n4) Get/Set Boot Mode\n5) Reference Voltages\n"
        b"6) Quit\n: ")
ENTER = b"\nPress ENTER to continue\n"
INVALID = b"Enter new boot mode: Invalid Mode (must be 0-15)\n"


def calibration_image():
    """Sixteen distinct modes, boot values equal to modes 6 and 11 (6 is shown),
    references 5.00, -2.50, 10.00, -0.00, -64.31, 1.25 V."""
    image = [(7 * a + 3) & 0xFF for a in range(128)]
    for m in range(16):
        image[64 + 4 * m:68 + 4 * m] = [0x80 + m, 0x40 - m, 0x20 + 2 * m, 0x7F]
    image[64 + 44:64 + 48] = image[64 + 24:64 + 28]
    image[0:4] = image[64 + 24:64 + 28]
    refs = [(0x0A, 0, 0), (0x84, 0xC3, 0x50), (0x14, 0, 0), (0x80, 0, 0), (0xFF, 0xFF, 0xFF), (0x02, 0x61, 0xA8)]
    for r, ref in enumerate(refs):
        image[32 + 3 * r:35 + 3 * r] = ref
    return image


def dump(image, hex_values):
    lines = []
    for a in range(0, 128, 8):
        values = [("%02X " if hex_values else "%03d ") % v for v in image[a:a + 8]]
        lines.append("%03d:  " % a + "".join(values[:4]) + "   " + "".join(values[4:]) + "   \n")
    return b"EEPROM Contents:\n\n" + "".join(lines).encode() + ENTER


def calibration_table(image):
    def row(values):
        return "".join("  %02X (%03d) |" % (v, v) for v in values)[:-2]
    lines = ["  Boot |" + row(image[0:4])]
    lines += ["   %02d  |" % m + row(image[64 + 4 * m:68 + 4 * m]) for m in range(16)]
    return (b"A/D Calibration Settings:\n\n"
            b"  Mode | TrimDAC 0 | TrimDAC 1 | TrimDAC 2 | TrimDAC 3\n"
            b"-------+-----------+-----------+-----------+------------\n" +
            "".join(line + "\n" for line in lines).encode() + ENTER)


def boot_mode_screen(reads, shown):
    spin = "".join("\b" + "|/-\\"[i % 4] for i in range(reads))
    return ("Current boot mode:  " + spin + "\b" + shown + "\n\n").encode()


class PipedInput(SimTestCase):
    def start(self, stdin, boards=None, **top):
        self.write_sim(boards if boards is not None else [analog_board(16, 0x300, calibration_image())], **top)
        return self.run_program("calview", stdin=stdin)

    def test_whole_session(self):
        image = calibration_image()
        result = self.start(b"92" + b"0x300 trailing text\n" + b"1x" + b"2\n" + b"3 " + b"7" + b"4" +
                            b"16\n-1\n4\n" + b"5" + b"Q" + b"q")
        row4 = image[80:84]
        after = list(image)
        after[0:4] = row4
        expected = (CHOICE + b"9\n\n" + CHOICE + b"2\n\n" + ADDRESS +
                    MENU + b"1\n\n" + dump(image, True) +
                    MENU + b"2\n\n" + dump(image, False) +
                    MENU + b"3\n\n" + calibration_table(image) +
                    MENU + b"7\n\n" +
                    MENU + b"4\n\n" + boot_mode_screen(4 + 4 * 7, "6") + INVALID + INVALID +
                    b"Enter new boot mode: \nDone\n\n" +
                    MENU + b"5\n\n" + b"\nCurrent Reference Voltages:\n\n"
                    b"Reference 0:      5.00\nReference 1:     -2.50\nReference 2:     10.00\n"
                    b"Reference 3:     -0.00\nReference 4:    -64.31\nReference 5:      1.25\n" +
                    MENU + b"Q\n\n" + MENU + b"q\n\n")
        self.assertEqual(result.stdout, expected)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.board()["eeprom"], after)
        # Setting the mode wrote four EEPROM bytes, one call each, and nothing else.
        calls = [line.split()[0] for line in self.trace_lines() if line.strip()]
        self.assertEqual(calls.count("zebSetEEPROM"), 4)

    def test_views_read_the_eeprom_in_address_order(self):
        for key, addresses in ((b"1", range(128)), (b"3", [*range(4), *range(64, 128)]), (b"5", range(32, 50))):
            with self.subTest(key=key):
                self.trace.unlink(missing_ok=True)
                self.assertEqual(self.start(b"2300\n" + key + b" 6").returncode, 0)
                reads = [int(line.split()[2], 16) for line in self.trace_lines() if line.startswith("zebGetEEPROM ")]
                self.assertEqual(reads, list(addresses))

    def test_board_models_and_address_forms(self):
        # The board opens only with the right model at the right base; 300 and 0x300 are the same.
        cases = [(b"1", 15, b"300\n", 0), (b"2", 16, b"0x300\n", 0), (b"3", 12, b"  0X300\n", 0),
                 (b"1", 16, b"300\n", 2), (b"3", 15, b"300\n", 2), (b"2", 16, b"200\n", 2),
                 (b"2", 16, b"\n\nzz\n", 2)]
        for key, board_type, address, status in cases:
            with self.subTest(key=key, board_type=board_type, address=address):
                result = self.start(key + address + b"6", [analog_board(board_type, 0x300)])
                head = CHOICE + key + b"\n\n" + ADDRESS
                tail = MENU + b"6\n\n" if status == 0 else b"Could not initialize the board\n"
                self.assertEqual(result.stdout, head + tail)
                self.assertEqual(result.returncode, status)

    def test_help_and_version_without_the_library(self):
        self.write_sim([analog_board(15, 0x300)])
        version = self.run_program("calview", "--version", stdin=b"1300\n6")
        self.assertEqual((version.returncode, version.stdout), (0, b"calview (board-tools) %s\n" % project_version().encode()))
        helped = self.run_program("calview", "--help", stdin=b"1300\n6")
        self.assertEqual(helped.returncode, 0)
        self.assertTrue(helped.stdout.startswith(b"Usage: calview\n"), helped.stdout)
        self.assertIn(b"  --version ", helped.stdout)
        self.assertEqual(self.trace_lines(), [])  # the driver library was not opened

    def test_library_failure(self):
        result = self.start(b"1300\n6", init_status=7)
        self.assertEqual(result.stdout, b"Could not initialize ZEBUD\n")
        self.assertEqual(result.returncode, 1)

    def test_end_of_input_at_board_choice(self):
        for stdin in [b"", b"x\n"]:
            with self.subTest(stdin=stdin):
                result = self.start(stdin)
                shown = [CHOICE + bytes([k]) + b"\n\n" for k in stdin]
                self.assertEqual(result.stdout, b"".join(shown) + CHOICE + b"\nNo board chosen: end of input\n")
                self.assertEqual(result.returncode, 3)

    def test_end_of_input_at_the_address_leaves_it_zero(self):
        result = self.start(b"2", [analog_board(16, 0)])
        self.assertEqual(result.stdout, CHOICE + b"2\n\n" + ADDRESS + MENU + b"\n")
        self.assertEqual(result.returncode, 0)

    def test_end_of_input_in_views(self):
        image = calibration_image()
        cases = [("menu", b"", MENU + b"\n"),
                 ("menu after a key", b"\n", MENU + b"\n\n\n" + MENU + b"\n"),
                 ("hex dump", b"1", MENU + b"1\n\n" + dump(image, True)),
                 ("decimal dump", b"2", MENU + b"2\n\n" + dump(image, False)),
                 ("calibration", b"3", MENU + b"3\n\n" + calibration_table(image)),
                 ("boot mode", b"4", MENU + b"4\n\n" + boot_mode_screen(32, "6") + b"Enter new boot mode: \n"),
                 ("boot mode after a reply", b"4-3\n", MENU + b"4\n\n" + boot_mode_screen(32, "6") + INVALID +
                  b"Enter new boot mode: \n")]
        for name, keys, shown in cases:
            with self.subTest(name):
                self.trace.unlink(missing_ok=True)
                result = self.start(b"2300\n" + keys)
                self.assertTrue(result.stdout.startswith(CHOICE + b"2\n\n" + ADDRESS))
                self.assertTrue(result.stdout.endswith(shown), result.stdout[-300:])
                self.assertEqual(result.returncode, 0)
                # The board and the library are closed as on quitting.
                calls = [line.split()[0] for line in self.trace_lines() if line.strip()]
                self.assertIn("zebFreeBoard", calls)
                self.assertEqual(calls[-1], "zebFree")
                self.assertEqual(self.board()["eeprom"], image)


if __name__ == "__main__":
    unittest.main()
