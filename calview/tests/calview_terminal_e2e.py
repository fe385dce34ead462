# SPDX-License-Identifier: GPL-2.0-or-later
"""calview at a terminal: single key presses are taken without Enter and not
echoed, and the terminal is left as it was found however the program ends."""
import os
import signal
import unittest

from harness import BIN, HeldLock, PtyProgram, SimTestCase, analog_board, wait_until

MENU_END = b"6) Quit\r\n: "


class Terminal(SimTestCase):
    def setUp(self):
        super().setUp()
        image = [0xFF] * 128
        image[32:35] = [0x0A, 0, 0]
        image[72:76] = [1, 2, 3, 4]  # mode 2
        self.write_sim([analog_board(15, 0x300, image)])
        self.term = self.spawn()

    def spawn(self, job_control=False):
        term = PtyProgram([str(BIN / "calview")], self.env(), str(self.dir), job_control=job_control)
        self.addCleanup(term.close)
        return term

    def key(self, key):
        """Presses one key, once the program waits for it in key mode."""
        self.term.wait_raw(True)
        self.term.send(key)

    def open_board(self):
        t = self.term
        t.expect(b"3) Mobrey\r\n: ")
        self.key(b"1")
        # Taken without Enter and shown once: by the program, not by the terminal.
        self.assertEqual(t.expect(b'"0x300"): '), b'1\r\n\r\nEnter the base address (e.g. "0x300"): ')
        # The address is typed as a line, with the terminal's usual echo.
        t.wait_raw(False)
        self.assertEqual(t.settings(), t.initial_settings)
        t.send(b"300\r")
        self.assertEqual(t.expect(b"\r\n"), b"300\r\n")
        t.expect(MENU_END)

    def test_session(self):
        t = self.term
        self.open_board()
        self.key(b"1")
        self.assertTrue(t.expect(b"Press ENTER to continue\r\n").startswith(b"1\r\n\r\nEEPROM Contents:"))
        self.key(b"x")
        self.assertEqual(t.expect(MENU_END)[:8], b"\r\nMenu:\r")  # the key was not echoed
        self.key(b"4")
        t.expect(b"Enter new boot mode: ")
        t.wait_raw(False)
        t.send(b"2\r")
        self.assertEqual(t.expect(b"Done\r\n"), b"2\r\n\r\nDone\r\n")
        t.expect(MENU_END)
        self.key(b"5")
        # The reply's line end was not taken as a menu key: the next key shows the references.
        self.assertTrue(t.expect(MENU_END).startswith(
            b"5\r\n\r\n\r\nCurrent Reference Voltages:\r\n\r\nReference 0:      5.00\r\n"))
        self.key(b"6")
        self.assertEqual(t.wait(), 0)
        self.assertEqual(t.output, b"6\r\n\r\n")
        self.assertEqual(t.settings(), t.initial_settings)
        self.assertEqual(self.board()["eeprom"][0:4], [1, 2, 3, 4])

    def test_a_key_typed_while_busy_is_not_echoed_and_is_the_next_choice(self):
        t = self.term
        self.open_board()
        self.key(b"4")
        t.expect(b"Enter new boot mode: ")
        t.wait_raw(False)
        held = HeldLock(self.sim)  # the boot-mode write waits for another program's save
        self.addCleanup(held.release)
        t.send(b"2\r")
        # Key mode again as soon as the reply is in, while the write still waits.
        t.wait_raw(True)
        t.send(b"#")
        held.release()
        self.assertNotIn(b"#", t.expect(b"Done\r\n"))
        t.expect(MENU_END)
        # The key typed meanwhile is the next menu choice, shown once.
        self.assertEqual(t.expect(MENU_END)[:12], b"#\r\n\r\n\r\nMenu:")
        self.key(b"6")
        self.assertEqual(t.wait(), 0)
        self.assertEqual(t.settings(), t.initial_settings)

    def test_stopped_with_ctrl_z_and_continued(self):
        for place in ("menu", "boot mode prompt"):
            with self.subTest(place):
                self.term = t = self.spawn(job_control=True)
                self.open_board()
                if place == "boot mode prompt":
                    self.key(b"4")
                    t.expect(b"Enter new boot mode: ")
                    t.wait_raw(False)
                self.term.wait_raw(place == "menu")
                t.send(b"\x1a")  # Ctrl-Z
                wait_until(t.stopped, timeout=10, what="calview to stop")
                # The shell gets the user's terminal back.
                self.assertEqual(t.settings(), t.initial_settings)
                os.kill(t.pid, signal.SIGCONT)  # fg
                if place == "boot mode prompt":
                    t.send(b"2\r")
                    # (The terminal itself echoed the Ctrl-Z as "^Z" at the line prompt.)
                    self.assertTrue(t.expect(b"Done\r\n").endswith(b"2\r\n\r\nDone\r\n"))
                    t.expect(MENU_END)
                # Keys again, without Enter and without echo.
                self.key(b"5")
                self.assertTrue(t.expect(MENU_END).startswith(b"5\r\n\r\n\r\nCurrent Reference Voltages:"))
                self.key(b"6")
                self.assertEqual(t.wait(), 0)
                self.assertEqual(t.settings(), t.initial_settings)

    def test_interrupted_while_waiting_for_a_key(self):
        for place in ("board choice", "menu", "press enter"):
            with self.subTest(place):
                if place != "board choice":
                    self.term = self.spawn()
                if place != "board choice":
                    self.open_board()
                if place == "press enter":
                    self.key(b"2")
                    self.term.expect(b"Press ENTER to continue\r\n")
                self.key(b"\x03")  # Ctrl-C
                self.assertEqual(self.term.wait(), -signal.SIGINT)
                self.assertEqual(self.term.settings(), self.term.initial_settings)

    def test_terminated_while_waiting_for_a_key(self):
        self.open_board()
        self.term.wait_raw(True)
        os.kill(self.term.pid, signal.SIGTERM)
        self.assertEqual(self.term.wait(), -signal.SIGTERM)
        self.assertEqual(self.term.settings(), self.term.initial_settings)


if __name__ == "__main__":
    unittest.main()
