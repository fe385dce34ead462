# SPDX-License-Identifier: GPL-2.0-or-later
"""The real Haldenview program (on Qt's offscreen platform) through the faults
that need no answer from the user: a boards file that is read-only or locked
by another program, and a scaling file that cannot be used. Start-up failures
show modal message boxes, which only an in-process test can answer: those are
in haldenview_faults_test.cpp, as are the values shown with a bad scaling file.
"""
import os
import signal
import subprocess
import time
import unittest

from harness import BIN, HeldLock, SimTestCase, daq_board, unprivileged, wait_until

READ_ONLY = b": cannot save a board change: the file is read-only"
IN_PLACE = (b": written in place, as its owner could not be kept: a program killed while it saves"
            b" (SIGKILL, a power cut) can leave it cut short")


class Haldenview(SimTestCase):
    def setUp(self):
        super().setUp()
        self.stderr = self.dir / "stderr.txt"
        self.setUp_board()

    def setUp_board(self):
        # Outputs other than the start-up ones, so that the start-up writes show.
        self.write_sim([daq_board(da=[1, 2, 3, 4], dio_out=0x55)])
        self.trace.unlink(missing_ok=True)

    def start(self, preexec_fn=None):
        env = self.env(QT_QPA_PLATFORM="offscreen", QT_QPA_OFFSCREEN_NO_GLX="1")
        with open(self.stderr, "wb") as err:
            program = subprocess.Popen([str(BIN / "Haldenview")], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, preexec_fn=preexec_fn)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        return program

    def traced(self, text):
        """True once the trace holds `text` (the trace grows by megabytes a
        second while the loop runs: only its start is read)."""
        if not self.trace.exists():
            return False
        with open(self.trace, "rb") as trace:
            return text in trace.read(1 << 20)

    def trace_size(self):
        return self.trace.stat().st_size if self.trace.exists() else 0

    def wait_for_the_loop(self, program):
        wait_until(lambda: self.traced(b"zebADScan") or program.poll() is not None, what="the acquisition loop")
        self.assertIsNone(program.poll())
        # ...and it goes on.
        size = self.trace_size()
        wait_until(lambda: self.trace_size() > size + 10000 or program.poll() is not None, what="more passes")
        self.assertIsNone(program.poll())

    def stop(self, program):
        program.terminate()
        self.assertEqual(program.wait(timeout=60), -signal.SIGTERM)

    def library_lines(self):
        return [line for line in self.stderr.read_bytes().splitlines() if line.startswith(b"zebud:")]

    def test_read_only_boards_file_keeps_the_panel_running(self):
        self.sim.chmod(0o444)
        before = self.sim.read_bytes()
        program = self.start()
        self.wait_for_the_loop(program)
        self.stop(program)
        # The start-up writes were refused by the file, reported once, and the loop ran on.
        self.assertEqual(self.library_lines(), [b"zebud: " + bytes(self.sim) + READ_ONLY])
        self.assertTrue(self.traced(b"zebDIOOutputByte 1 0 0x0 = 6\n"))
        self.assertTrue(self.traced(b"zebDAConvertScan 1 2048 2048 2048 2048 = 6\n"))
        self.assertEqual(self.sim.read_bytes(), before)

    def test_locked_boards_file_at_start_up_is_waited_for(self):
        before = self.sim.read_bytes()
        held = HeldLock(self.sim)
        try:
            program = self.start()
            wait_until(lambda: program.pid in held.waiters() or program.poll() is not None,
                       what="Haldenview to wait for the lock")
            # Another program holds the file for half a second: the start-up waits.
            time.sleep(max(0.0, 0.5 - (time.monotonic() - held.since)))
            self.assertIn(program.pid, held.waiters())
            self.assertFalse(self.traced(b"zebADScan"))
            self.assertEqual(self.sim.read_bytes(), before)
        finally:
            held.release()
        self.wait_for_the_loop(program)
        self.stop(program)
        board = self.board()
        self.assertEqual((board["da"], board["dio_out"]), ([2048] * 4, 0))
        self.assertEqual(self.library_lines(), [])

    def test_scaling_file_that_cannot_be_used_does_not_stop_the_start(self):
        scaling = self.dir / "hald.cfg"

        def folder():
            scaling.mkdir()

        def garbage():
            scaling.write_bytes(bytes(range(256)) * 4)

        def unreadable():
            scaling.write_bytes(b"ADMAX=20\r\nADMIN=-20\r\n")
            scaling.chmod(0)
            # User nobody runs it, and needs the folder, the boards file and the trace.
            self.dir.chmod(0o777)
            for path in (self.sim, self.trace):
                path.touch()
                path.chmod(0o666)
            return unprivileged()

        def fifo():
            os.mkfifo(scaling)  # with no writer, a plain open() for reading never returns

        for name, make in (("a folder", folder), ("garbage", garbage), ("unreadable", unreadable),
                           ("a FIFO", fifo)):
            with self.subTest(name):
                if scaling.is_dir():
                    scaling.rmdir()
                scaling.unlink(missing_ok=True)
                self.setUp_board()
                preexec = make()
                before = self.sim.read_bytes()
                program = self.start(preexec)
                self.wait_for_the_loop(program)
                self.stop(program)
                self.assertEqual(self.board()["dio_out"], 0)
                if preexec is None:
                    self.assertEqual(self.library_lines(), [])
                else:
                    # The start-up saved it as nobody, who cannot give a file
                    # away: written in place, root's file stays root's, and
                    # the library says so once.
                    self.assertEqual(self.library_lines(), [b"zebud: " + bytes(self.sim) + IN_PLACE])
                    self.assertNotEqual(self.sim.read_bytes(), before)
                    self.assertEqual(os.stat(self.sim).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
