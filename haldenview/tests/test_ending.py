# SPDX-License-Identifier: GPL-2.0-or-later
"""Haldenview ends whenever it is asked to: the real program on a private X
server, with a CPU-bound process beside it as a build would be, many times
over, since what is lost is lost only now and then."""
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import BIN, HeldLock, SimTestCase, daq_board, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
CHART = "Halden Monitor chart"
RECORD = "Record to file"
LSAN = "suppressions=" + str(pathlib.Path(__file__).resolve().parent / "lsan.supp")
TRIES = 50
CONTROL, LETTER_R, RETURN = 0xFFE3, 0x72, 0xFF0D  # X keysyms
# How long after the request the program must have ended.
ENDED_WITHIN = 5.0


def scanned(test):
    """True once the library's trace has a scan."""
    return any(line.startswith("zebADScan") for line in test.trace_lines())


class OnAnXServer(SimTestCase):
    """The program on a private X server, with a CPU-bound process beside it."""

    def setUp(self):
        super().setUp()
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        self.addCleanup(lambda: (busy.kill(), busy.wait()))
        self.xvfb = x11client.Xvfb()
        self.addCleanup(self.xvfb.close)
        # Held throughout: with no client left the server would reset between runs.
        self.x = x11client.Connection(self.xvfb.display)
        self.addCleanup(self.x.close)

    def start(self, *args, default_boards=False):
        """The program; with default_boards on the boards the library makes
        for a new user (in the state folder), not the test's file."""
        self.trace.unlink(missing_ok=True)
        env = self.env(DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb",
                       XDG_RUNTIME_DIR=str(self.dir), LSAN_OPTIONS=LSAN)
        if default_boards:
            del env["ZEBUD_SIM"]
        program = subprocess.Popen([str(BIN / "Haldenview"), *args], cwd=self.dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    def ended(self, program, asked):
        """The program's status and standard error, once it has ended; None
        for the status if it had not ended ENDED_WITHIN seconds after asked."""
        try:
            _, err = program.communicate(timeout=max(0.0, asked + ENDED_WITHIN - time.monotonic()))
        except subprocess.TimeoutExpired:
            program.kill()
            _, err = program.communicate()
            return None, err
        return program.returncode, err

    def assert_every_close_is_honoured(self, close, tries=TRIES, default_boards=False):
        """Starts the program tries times, each time closed by close() as soon
        as it can be: each must end with status 0 within ENDED_WITHIN
        seconds, the library freed."""
        outcomes = []
        for _ in range(tries):
            program = self.start(default_boards=default_boards)
            close()
            status, err = self.ended(program, time.monotonic())
            lines = self.trace_lines()
            outcomes.append((status, lines[-1] if lines else None, err.decode(errors="replace")))
        failed = [outcome for outcome in outcomes if outcome[:2] != (0, "zebFree = 0")]
        self.assertEqual(failed, [], f"{len(failed)} of {tries} closes not honoured "
                                     f"within {ENDED_WITHIN} s with status 0 and the library freed")


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb")
class Ending(OnAnXServer):
    def test_a_close_sent_as_soon_as_the_window_is_mapped_ends_it_every_time(self):
        self.write_sim([daq_board(dio_in="loopback")])
        self.assert_every_close_is_honoured(
            lambda: self.x.delete_window(self.x.wait_for_window(TITLE, interval=0)))

    def test_a_close_sent_when_a_script_polling_for_the_title_finds_it_ends_it_every_time(self):
        # A script that looks for the title every 200 ms sends its close a
        # few tenths of a second after the start, the window up and
        # visible, while start-up may still be going on; a second process
        # bound to the processor makes that moment longer.
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        self.addCleanup(lambda: (busy.kill(), busy.wait()))
        # The board paced as the default one is, in real time; and the
        # default one itself, as a new user has it (its waves, both ports).
        self.write_sim([daq_board(dio_in="loopback")], clock="real")
        for name, default_boards in (("paced in real time", False), ("the library's default", True)):
            with self.subTest(name):
                self.assert_every_close_is_honoured(
                    lambda: self.x.delete_window(self.x.wait_for_window(TITLE, interval=0.2)),
                    tries=15, default_boards=default_boards)

    def test_a_window_destroyed_by_another_client_ends_it_as_a_close_does(self):
        self.write_sim([daq_board(dio_in="loopback")])
        program = self.start()
        window = self.x.wait_for_window(TITLE, interval=0)
        self.x.destroy_window(window)
        status, err = self.ended(program, time.monotonic())
        text = err.decode(errors="replace")
        self.assertEqual(status, 0, text)
        self.assertNotIn("qt.qpa", text)  # no X errors from a window that is gone
        lines = self.trace_lines()
        self.assertIn("zebDAConvertScan 1 2048 2048 2048 2048 = 0", lines)  # start-up was whole
        self.assertEqual(lines[-1], "zebFree = 0")

    def test_a_close_while_the_record_dialog_is_open_ends_it(self):
        # The dialog, modal, blocks the panel, and Qt drops a close that comes
        # then; the dialog's context menu runs a loop of its own.
        self.write_sim([daq_board(dio_in="loopback")])
        # Hidden: the file name field offers no completion list for it, which
        # would take the Return itself.
        kept = self.dir / ".old.csv"
        kept.write_text("kept\n")

        def replace_question(dialog):
            self.x.set_input_focus(next(iter(dialog)))
            for key in ".old.csv":
                self.x.press_keys(ord(key))
            self.x.press_keys(RETURN)
            wait_until(lambda: self.x.shown_titled(RECORD) - dialog,
                       what="the question whether to replace .old.csv")

        def context_menu(dialog):
            left, top, width, height = self.x.geometry(next(iter(dialog)))
            shown = self.x.viewable_windows()
            self.x.click(left + width // 2, top + height // 2, button=3)  # in the list of files
            wait_until(lambda: self.x.viewable_windows() - shown, what="the context menu")

        for how, close in (("closed", self.x.delete_window), ("destroyed", self.x.destroy_window)):
            for while_, up in (("the dialog", lambda dialog: None),
                               ("its question whether to replace a file", replace_question),
                               ("its context menu", context_menu)):
                with self.subTest(how=how, while_=while_):
                    program = self.start()
                    panel = self.x.wait_for_window(TITLE)
                    wait_until(lambda: scanned(self) or program.poll() is not None,
                               what="the first scan")
                    self.x.set_input_focus(panel)
                    self.x.press_keys(CONTROL, LETTER_R)  # Record to file...
                    up(wait_until(lambda: self.x.shown_titled(RECORD), what="the record dialog"))
                    close(panel)
                    status, err = self.ended(program, time.monotonic())
                    self.assertEqual(status, 0, err.decode(errors="replace"))
                    self.assertEqual(self.trace_lines()[-1], "zebFree = 0")
                    self.assertEqual(kept.read_text(), "kept\n")

    def test_a_close_while_the_start_up_writes_wait_for_the_boards_file_is_taken_at_once(self):
        # Outputs other than the start-up ones, so that the start-up writes save.
        self.write_sim([daq_board(dio_in="loopback", da=[1, 2, 3, 4], dio_out=0x55)])
        # Another program reads the boards file meanwhile: the board opens,
        # and the start-up writes wait for the lock, with the window up.
        held = HeldLock(self.sim, shared=True)
        self.addCleanup(held.release)
        program = self.start()
        window = self.x.wait_for_window(TITLE, interval=0)
        self.x.delete_window(window)
        # The close is taken while they wait: the window is served and says so.
        wait_until(lambda: self.x.title(window).endswith(" \u2014 finishing") or program.poll() is not None,
                   timeout=ENDED_WITHIN, what="the window to say it is finishing")
        self.assertIsNone(program.poll())
        # Once the other program lets the lock go, the writes are made and the program ends.
        held.release()
        status, err = self.ended(program, time.monotonic())
        self.assertEqual(status, 0, err.decode(errors="replace"))
        lines = self.trace_lines()
        self.assertIn("zebDAConvertScan 1 2048 2048 2048 2048 = 0", lines)
        self.assertEqual(lines[-1], "zebFree = 0")
        board = self.board()
        self.assertEqual((board["da"], board["dio_out"]), ([2048] * 4, 0))

    def test_sigterm_while_the_library_waits_for_the_boards_file_at_start_ends_it_at_once(self):
        self.write_sim([daq_board(dio_in="loopback")])
        # Another program saves a change meanwhile: zebInit waits for its
        # lock, up to the library's limit (10 s), before any window is up.
        held = HeldLock(self.sim)
        self.addCleanup(held.release)
        program = self.start()
        wait_until(lambda: program.pid in held.waiters(), what="zebInit to wait for the lock")
        asked = time.monotonic()
        program.send_signal(signal.SIGTERM)
        status, err = self.ended(program, asked)
        self.assertEqual(status, -signal.SIGTERM, err.decode(errors="replace"))
        self.assertIsNone(self.x.find_window(TITLE))
        self.assertEqual(held.waiters(), set())

    def test_sigterm_at_a_random_moment_of_start_up_ends_it_every_time(self):
        for name, board in (("with its board", daq_board(dio_in="loopback")),
                            ("while a start-up message box is up", daq_board(base=0x300))):
            with self.subTest(name):
                self.write_sim([board])
                # Start-up once in full: until the first scan, or the message box.
                begun = time.monotonic()
                program = self.start()
                wait_until(lambda: scanned(self) or self.x.find_window("zebInitBoard error") is not None,
                           what="the end of start-up")
                start_up = time.monotonic() - begun
                program.kill()
                program.communicate()
                rng = random.Random(28)
                outcomes = []
                for _ in range(TRIES):
                    program = self.start()
                    time.sleep(rng.uniform(0, 1.5 * start_up))
                    program.send_signal(signal.SIGTERM)
                    status, err = self.ended(program, time.monotonic())
                    outcomes.append((status, err.decode(errors="replace")))
                # Ended by the signal, as before: a script sees 143.
                failed = [outcome for outcome in outcomes if outcome[0] != -signal.SIGTERM]
                self.assertEqual(failed, [], f"{len(failed)} of {TRIES} SIGTERMs did not end it "
                                             f"within {ENDED_WITHIN} s (start-up {start_up:.2f} s)")


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("openbox"), "needs Xvfb and openbox")
class EndingUnderAWindowManager(OnAnXServer):
    """As on a desktop: a window manager reparents the windows, and a close
    asked of it reaches the program as its close button's does. A close
    asked before it has taken the window in is dropped by the window
    manager itself, so each request here waits for the window to be managed,
    as a script should."""

    def setUp(self):
        super().setUp()
        manager = x11client.Openbox(self.x, self.env(DISPLAY=self.xvfb.display,
                                                     XDG_CONFIG_HOME=str(self.dir / "wm-config")))
        self.addCleanup(manager.close)

    def test_a_close_asked_of_the_window_manager_ends_it_every_time(self):
        self.write_sim([daq_board(dio_in="loopback")])
        self.assert_every_close_is_honoured(
            lambda: self.x.ask_window_manager_to_close(self.x.wait_until_managed(TITLE)))

    def test_the_chart_closes_alone_and_the_panel_then_ends_the_program(self):
        self.write_sim([daq_board(dio_in="loopback")])
        program = self.start("--chart")
        panel = self.x.wait_until_managed(TITLE)
        chart = self.x.wait_until_managed(CHART)
        wait_until(lambda: scanned(self) or program.poll() is not None, what="the first scan")
        self.assertIsNone(program.poll(), "ended before it was asked to")
        self.x.ask_window_manager_to_close(chart)
        wait_until(lambda: chart not in self.x.managed_windows(), what="the chart to close")
        scans = len(self.trace_lines())
        wait_until(lambda: len(self.trace_lines()) > scans + 16, what="scans after the chart closed")
        self.assertIsNone(program.poll())
        self.assertIn(panel, self.x.managed_windows())
        self.x.ask_window_manager_to_close(panel)
        status, err = self.ended(program, time.monotonic())
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertEqual(self.trace_lines()[-1], "zebFree = 0")

    def test_a_start_up_message_closed_through_the_window_manager_lets_the_panel_come_up(self):
        self.write_sim([daq_board(base=0x300)])  # no board where the panel looks: a message at start
        program = self.start()
        box = self.x.wait_until_managed("zebInitBoard error")
        self.x.ask_window_manager_to_close(box)
        panel = self.x.wait_until_managed(TITLE)
        self.assertIsNone(program.poll())
        self.x.ask_window_manager_to_close(panel)
        status, err = self.ended(program, time.monotonic())
        self.assertEqual(status, 0, err.decode(errors="replace"))
        # Said once on standard error, beside the library's own line.
        self.assertEqual(err.decode().count("Haldenview: zebInitBoard returned with error code 3: "
                                            "no board of type 19 at 0x280\n"),
                         1, err.decode(errors="replace"))


class EndingWithoutASignalfd(SimTestCase):
    def test_ending_signals_that_cannot_be_read_keep_their_default_action(self):
        self.write_sim([daq_board(dio_in="loopback")])
        env = self.env(QT_QPA_PLATFORM="offscreen", QT_QPA_OFFSCREEN_NO_GLX="1",
                       XDG_RUNTIME_DIR=str(self.dir), LSAN_OPTIONS=LSAN,
                       LD_PRELOAD=str(BIN.parent / "lib" / "libno_signalfd.so"),
                       # The stand-in comes before the sanitizer's runtime, where there is one.
                       ASAN_OPTIONS="verify_asan_link_order=0")
        program = subprocess.Popen([str(BIN / "Haldenview")], cwd=self.dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        wait_until(lambda: scanned(self) or program.poll() is not None, what="the first scan")
        self.assertIsNone(program.poll())
        program.send_signal(signal.SIGTERM)
        status, err = OnAnXServer.ended(self, program, time.monotonic())
        self.assertEqual(status, -signal.SIGTERM, err)
        said = [line for line in err.decode().splitlines() if line.startswith("Haldenview:")]
        self.assertEqual(said, ["Haldenview: cannot read the ending signals (Too many open files); "
                                "they end the program at once, a recording unfinished"])


if __name__ == "__main__":
    unittest.main()
