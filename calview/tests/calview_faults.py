# SPDX-License-Identifier: GPL-2.0-or-later
"""calview through the faults its users meet: a driver library that cannot
start, a board that does not open, a boards file that is missing, damaged,
read-only or locked by another program, and the end of the input at every
prompt. Each case checks the message, the exit status and what the board (the
boards file) holds afterwards."""
import json
import os
import subprocess
import time
import unittest

from harness import BIN, HeldLock, SimTestCase, limited_files, analog_board, run_with_cpu_time, unprivileged, wait_until

from calview_piped_e2e import ADDRESS, CHOICE, ENTER, INVALID, MENU, calibration_image

NO_LIBRARY = b"Could not initialize ZEBUD\n"
NO_BOARD = b"Could not initialize the board\n"
ASK_MODE = b"Enter new boot mode: "
DONE = b"\nDone\n\n"
IMAGE = calibration_image()
MODE_4 = IMAGE[80:84]  # mode 4's TrimDAC bytes, which differ from the boot values
# Kestrin at 0x300, boot mode 4, quit.
SET_MODE_4 = b"2300\n44\n6"


class CalviewCase(SimTestCase):
    def setUp(self):
        super().setUp()
        self.write_sim([analog_board(16, 0x300, IMAGE)])

    def calview(self, stdin, preexec_fn=None, env=None):
        return subprocess.run([str(BIN / "calview")], input=stdin, capture_output=True, timeout=60,
                              cwd=self.dir, env=env or self.env(), preexec_fn=preexec_fn)

    def calls(self):
        return [line.split()[0] for line in self.trace_lines()]


class StartUpFaults(CalviewCase):
    def test_driver_library_that_cannot_start(self):
        sim = bytes(self.sim)
        cases = (("zebInit refuses", lambda: self.write_sim([analog_board(16, 0x300, IMAGE)], init_status=7), 7, b""),
                 ("no boards file", lambda: self.sim.unlink(), 6,
                  b"zebud: " + sim + b": no such file (named by ZEBUD_SIM)\n"),
                 ("not JSON", lambda: self.sim.write_bytes(b"\x00\xff garbage"), 6,
                  b"zebud: " + sim + b": not valid JSON: "),
                 ("a value out of range", lambda: self.sim.write_text(
                     json.dumps({"boards": [analog_board(16, 0x300, [0] * 129)]})), 6,
                  b"zebud: " + sim + b": boards[0].eeprom: "),
                 ("a folder in its place", lambda: (self.sim.unlink(), self.sim.mkdir()), 6,
                  b"zebud: " + sim + b": not a regular file\n"),
                 ("unreadable", lambda: self.sim.chmod(0), 6, b"zebud: " + sim + b": Permission denied\n"))
        self.dir.chmod(0o755)  # user nobody reads the unreadable case's trace folder
        for name, breakage, status, message in cases:
            with self.subTest(name):
                self.restore_sim()
                breakage()
                before = self.sim.read_bytes() if self.sim.is_file() else None
                self.trace.touch()
                self.trace.chmod(0o666)
                result = self.calview(SET_MODE_4, unprivileged() if name == "unreadable" else None)
                self.assertEqual((result.stdout, result.returncode), (NO_LIBRARY, 1))
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1 if message else 0)
                # Nothing more is asked or done: the library was never open.
                self.assertEqual(self.trace_lines(), ["zebInit 0x560 = %d" % status])
                self.assertEqual(self.sim.read_bytes() if self.sim.is_file() else None, before)
                self.assertEqual(self.sim.exists(), name != "no boards file")

    def restore_sim(self):
        if self.sim.is_dir():
            self.sim.rmdir()
        elif self.sim.exists():
            self.sim.chmod(0o644)
        self.write_sim([analog_board(16, 0x300, IMAGE)])
        self.trace.unlink(missing_ok=True)

    def test_board_that_does_not_open(self):
        # The address is typed; the board answers (or not) at zebInitBoard.
        cases = (("the board refuses", [analog_board(16, 0x300, IMAGE, init_status=9)], b"2300\n", "16 0x300 = 9"),
                 ("another model at the base", [analog_board(15, 0x300, IMAGE)], b"2300\n", "16 0x300 = 3"),
                 ("nothing at the base", [analog_board(16, 0x300, IMAGE)], b"2340\n", "16 0x340 = 3"),
                 ("an address that is no number", [analog_board(16, 0x300, IMAGE)], b"2zz\n", "16 0x0 = 3"))
        for name, boards, keys, traced in cases:
            with self.subTest(name):
                self.write_sim(boards)
                before = self.sim.read_bytes()
                self.trace.unlink(missing_ok=True)
                result = self.calview(keys + b"46\n6")
                self.assertEqual(result.stdout, CHOICE + b"2\n\n" + ADDRESS + NO_BOARD)
                self.assertEqual((result.returncode, result.stderr), (2, b""))
                self.assertEqual(self.trace_lines(), ["zebInit 0x560 = 0", "zebInitBoard " + traced])
                self.assertEqual(self.sim.read_bytes(), before)


class BoardsFileFaults(CalviewCase):
    def test_read_only_boards_file(self):
        # A change the file cannot keep is not made: the boot values stay as
        # they were (the calibration view shows them), calview says the mode
        # was not saved, and the library says why once.
        self.sim.chmod(0o444)
        before = self.sim.read_bytes()
        result = self.calview(b"2300\n44\n3x6")
        self.assertIn(ASK_MODE + b"\nEEPROM write error: boot mode not saved\n\n" + MENU + b"3\n\n", result.stdout)
        self.assertNotIn(DONE, result.stdout)
        self.assertIn(b"  Boot |  %02X (%03d) |  %02X (%03d)" % (IMAGE[0], IMAGE[0], IMAGE[1], IMAGE[1]),
                      result.stdout)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"zebud: " + bytes(self.sim)
                         + b": cannot save a board change: the file is read-only\n")
        self.assertEqual(self.calls().count("zebSetEEPROM"), 4)
        self.assertEqual(self.sim.read_bytes(), before)

    def test_file_size_limit_fails_the_boot_mode_save(self):
        # ulimit -f below the boards file's size, SIGXFSZ as a shell leaves it:
        # the change is not made and calview says so, instead of being killed;
        # no temporary copy of the boards file is left.
        small_files = limited_files(200)
        before = self.sim.read_bytes()
        self.assertGreater(len(before), 200)
        result = self.calview(b"2300\n44\n6", preexec_fn=small_files, env=self.env(ZEBUD_TRACE=""))
        self.assertIn(ASK_MODE + b"\nEEPROM write error: boot mode not saved\n\n" + MENU, result.stdout)
        self.assertNotIn(DONE, result.stdout)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"zebud: " + bytes(self.sim)
                         + b": cannot save a board change: File too large\n")
        self.assertEqual(self.sim.read_bytes(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["boards.json"])

    def test_locked_boards_file_is_waited_for(self):
        before = self.sim.read_bytes()
        held = HeldLock(self.sim)
        try:
            program = subprocess.Popen([str(BIN / "calview")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=self.env(), cwd=self.dir)
            self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
            program.stdin.write(SET_MODE_4)
            program.stdin.close()
            wait_until(lambda: program.pid in held.waiters() or program.poll() is not None,
                       what="calview to wait for the lock")
            # Another program holds the file for half a second: calview keeps waiting.
            time.sleep(max(0.0, 0.5 - (time.monotonic() - held.since)))
            self.assertIn(program.pid, held.waiters())
            self.assertEqual(self.sim.read_bytes(), before)
        finally:
            held.release()
        program.wait(timeout=60)
        with program.stdout, program.stderr:
            out, err = program.stdout.read(), program.stderr.read()
        self.assertIn(ASK_MODE + DONE + MENU + b"6\n\n", out)
        self.assertEqual((program.returncode, err), (0, b""))
        self.assertEqual(self.board()["eeprom"], MODE_4 + IMAGE[4:])


class OutputFaults(CalviewCase):
    def test_dump_to_a_full_disk_is_reported_with_its_own_status(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([str(BIN / "calview")], input=b"2300\n1 6", stdout=full,
                                    stderr=subprocess.PIPE, timeout=60, cwd=self.dir, env=self.env())
        self.assertEqual(result.returncode, 4)
        self.assertEqual(result.stderr, b"calview: write error on standard output: No space left on device\n")
        self.assertIn("zebFree = 0", self.trace_lines(), "the board and library are closed as usual")

    def test_dump_past_a_file_size_limit_is_reported_with_its_own_status(self):
        small_files = limited_files(100)  # as a shell leaves it
        with open(self.dir / "dump.txt", "wb") as dump:
            result = subprocess.run([str(BIN / "calview")], input=b"2300\n1 6", stdout=dump, stderr=subprocess.PIPE,
                                    timeout=60, cwd=self.dir, env=self.env(ZEBUD_TRACE=""), preexec_fn=small_files)
        self.assertEqual(result.returncode, 4)
        self.assertEqual(result.stderr, b"calview: write error on standard output: File too large\n")


class EndOfInput(CalviewCase):
    """The input ends where calview waits for a key or a reply: it ends at
    once, closing the board and the library as on quitting, having changed
    nothing."""

    CPU_LIMIT = 1.0  # seconds; a program looping on the ended input burns this at once
    WALL_LIMIT = 10  # seconds; only an upper bound for a loaded machine

    def test_every_prompt(self):
        opened = b"2300\n"
        cases = (("board choice", b"", CHOICE + b"\nNo board chosen: end of input\n", 3),
                 ("board choice after an unknown key", b"9", CHOICE + b"\nNo board chosen: end of input\n", 3),
                 # No address: base 0, where no board sits (the library stays open, as on any failed start).
                 ("base address", b"2", ADDRESS + NO_BOARD, 2),
                 ("menu", opened, MENU + b"\n", 0),
                 ("menu after an unknown key", opened + b"Q", MENU + b"\n", 0),
                 ("hex dump: press ENTER", opened + b"1", ENTER, 0),
                 ("decimal dump: press ENTER", opened + b"2", ENTER, 0),
                 ("calibration: press ENTER", opened + b"3", ENTER, 0),
                 ("boot mode", opened + b"4", ASK_MODE + b"\n", 0),
                 ("boot mode after an invalid one", opened + b"416\n", INVALID + ASK_MODE + b"\n", 0),
                 ("boot mode after text that is no number", opened + b"4x\n", INVALID + ASK_MODE + b"\n", 0))
        # Standard input closed (a read error, not an end): taken as the end.
        cases += (("closed input: board choice", None, CHOICE + b"\nNo board chosen: end of input\n", 3),)
        for name, stdin, tail, status in cases:
            with self.subTest(name):
                self.trace.unlink(missing_ok=True)
                result, cpu = run_with_cpu_time([str(BIN / "calview")], stdin=stdin or b"", timeout=self.WALL_LIMIT,
                                                cwd=self.dir, env=self.env(),
                                                preexec_fn=(lambda: os.close(0)) if stdin is None else None)
                self.assertEqual((result.returncode, result.stderr), (status, b""))
                self.assertTrue(result.stdout.endswith(tail), result.stdout[-200:])
                self.assertLess(cpu, self.CPU_LIMIT)
                self.assertEqual(self.calls()[-1], "zebInitBoard" if status == 2 else "zebFree")
                self.assertNotIn("zebSetEEPROM", self.calls())
                self.assertEqual(self.board()["eeprom"], IMAGE)


if __name__ == "__main__":
    unittest.main()
