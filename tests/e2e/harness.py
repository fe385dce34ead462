# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs the built programs against a simulated-board file, as a user would.

Each test gets its own folder holding the board file, the trace and a home
directory, so nothing touches the user's own simulated boards.
"""
import fcntl
import json
import os
import pathlib
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

BIN = pathlib.Path(os.environ.get("BOARDTOOLS_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))


# Boards-file builders; tests/support/boards.h builds the same documents in
# C++. Each board starts from a new board's contents, from the one table both
# read (tests/support/new_boards.json); keyword keys then replace or add
# fields, and a key given as None removes one.
_NEW_BOARDS = pathlib.Path(__file__).resolve().parents[1] / "support" / "new_boards.json"


def _board(kind, given, keys):
    """A new board of kind; given: the named parameters, None for the new board's."""
    fields = json.loads(_NEW_BOARDS.read_text())["new_boards"][kind]
    fields.update({key: value for key, value in given.items() if value is not None})
    for key, value in keys.items():
        if value is None:
            fields.pop(key, None)
        else:
            fields[key] = value
    return fields


def project_version():
    """The version the project's CMakeLists.txt gives, which every program reports."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text).group(1)


def _listed(values):
    return list(values) if values is not None else None


def serial_board(base=None, eeprom=None, registers=None, **keys):
    """Talvo serial board at 0x300: EEPROM erased (32 x 0xFF), registers 256 x 0."""
    return _board("serial", {"base": base, "eeprom": _listed(eeprom), "registers": _listed(registers)},
                  keys)


def analog_board(board_type=None, base=None, eeprom=None, **keys):
    """Analog calibration board (a Varnel at 0x300 unless told): EEPROM erased (128 x 0xFF)."""
    return _board("analog", {"type": board_type, "base": base, "eeprom": _listed(eeprom)}, keys)


def daq_board(base=None, ad=None, dio_in=None, **keys):
    """Halden data-acquisition board at 0x280: A/D at 0, D/A mid-scale, digital I/O 0."""
    return _board("daq", {"base": base, "ad": _listed(ad), "dio_in": dio_in}, keys)


def boards_file(boards, clock="virtual", **top):
    """The whole document: clock, then the boards, then the top-level keys."""
    doc = {"clock": clock, "boards": boards}
    doc.update(top)
    return doc


class SimTestCase(unittest.TestCase):
    """A fresh folder with a simulated-board file for every test."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sim = self.dir / "boards.json"
        self.trace = self.dir / "trace.log"

    def write_sim(self, boards, clock="virtual", **top):
        self.sim.write_text(json.dumps(boards_file(boards, clock, **top)))

    def read_sim(self):
        return json.loads(self.sim.read_text())

    def board(self, index=0):
        return self.read_sim()["boards"][index]

    def trace_lines(self):
        return self.trace.read_text().splitlines() if self.trace.exists() else []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZEBUD_")}
        env.update(HOME=str(self.dir / "home"), XDG_STATE_HOME=str(self.dir / "state"),
                   XDG_CONFIG_HOME=str(self.dir / "config"),
                   ZEBUD_SIM=str(self.sim), ZEBUD_TRACE=str(self.trace),
                   # not /etc/zebud.conf: the machine's own settings play no part
                   ZEBUD_CONFIG=str(self.dir / "no-zebud.conf"))
        env.update(extra)
        return env

    def run_program(self, program, *args, stdin=b"", timeout=20, cwd=None, env=None):
        """Runs build/bin/<program> with piped standard input; returns CompletedProcess (bytes)."""
        return subprocess.run([str(BIN / program), *map(str, args)], input=stdin,
                              capture_output=True, timeout=timeout, cwd=cwd or self.dir,
                              env=env if env is not None else self.env())


class PtyProgram:
    """A program running on a fresh pseudo-terminal, as if typed at by a user.

    The program's standard input, output and error are the terminal's slave
    side; the test talks through the master side and can look at the
    terminal's settings (termios) at any time, also after the program ended.
    """

    def __init__(self, argv, env, cwd, rows=40, cols=120, job_control=False):
        """With job_control, the program runs as a shell's foreground job: in a
        process group of its own under a waiting parent, so that Ctrl-Z stops
        it (a session leader's group is orphaned, and the kernel drops its
        stop signals). `pid` is then the program's, not the parent's."""
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.initial_settings = termios.tcgetattr(self.slave)
        self.output = b""
        self.status = None
        job_r, job_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # child: a session of its own, with the terminal as controlling terminal
            try:
                os.close(job_r)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                os.close(self.master)
                os.close(self.slave)
                os.chdir(cwd)
                if job_control:
                    self._run_as_job(argv, env, job_w)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        os.close(job_w)
        self.waited = pid
        self.pid = pid
        if job_control:
            with os.fdopen(job_r, "rb") as job:
                self.pid = int(job.read().decode() or "0")
        else:
            os.close(job_r)

    @staticmethod
    def _run_as_job(argv, env, job_w):
        """In the session leader: starts the program as its foreground job,
        tells its pid, waits for it and ends as it ended."""
        job = os.fork()
        if job == 0:
            try:
                signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                os.setpgid(0, 0)
                os.tcsetpgrp(0, os.getpid())
                signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        os.write(job_w, str(job).encode())
        os.close(job_w)
        code = os.waitstatus_to_exitcode(os.waitpid(job, 0)[1])
        if code < 0:
            signal.signal(-code, signal.SIG_DFL)
            os.kill(os.getpid(), -code)
        os._exit(code & 0xFF)

    def stopped(self):
        """True while the program is stopped (job control)."""
        with open("/proc/%d/stat" % self.pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "T"

    def settings(self):
        return termios.tcgetattr(self.slave)

    def is_raw(self):
        """True while the terminal delivers single keys without echo."""
        lflag = self.settings()[3]
        return not (lflag & termios.ICANON) and not (lflag & termios.ECHO)

    def _poll(self, deadline, done):
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"terminal: gave up waiting; output so far: {self.output!r}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.02))
            if ready:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError:
                    pass

    def expect(self, text, timeout=10):
        """Waits until `text` (bytes) has appeared; returns the output up to and including it,
        and drops it from what later calls see."""
        self._poll(time.monotonic() + timeout, lambda: text in self.output)
        end = self.output.index(text) + len(text)
        seen, self.output = self.output[:end], self.output[end:]
        return seen

    def wait_raw(self, raw=True, timeout=10):
        """Waits until the program has put the terminal into (or out of) key mode."""
        self._poll(time.monotonic() + timeout, lambda: self.is_raw() == raw)

    def send(self, data):
        os.write(self.master, data)

    def wait(self, timeout=10):
        """Waits for the program to end; returns its exit status, or -signal."""
        deadline = time.monotonic() + timeout

        def ended():
            if self.status is None:
                pid, status = os.waitpid(self.waited, os.WNOHANG)
                if pid:
                    self.status = os.waitstatus_to_exitcode(status)
            return self.status is not None
        self._poll(deadline, ended)
        self.drain()
        return self.status

    def drain(self):
        """Reads whatever output is still waiting on the terminal."""
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk

    def close(self):
        if self.status is None:
            for pid in {self.pid, self.waited}:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            os.waitpid(self.waited, 0)
            self.status = -9
        os.close(self.master)
        os.close(self.slave)


def limited_files(size, on_limit=signal.SIG_DFL):
    """A preexec_fn: the program's files may grow to `size` bytes, as under
    `ulimit -f`; SIGXFSZ as a shell leaves it (SIG_DFL), or ignored."""
    def limit():
        signal.signal(signal.SIGXFSZ, on_limit)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def wait_until(condition, timeout=30, what="the condition"):
    """Polls `condition()` until it returns something true, and returns that.
    The timeout is only an upper bound for a program that never gets there."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.005)


def lock_waiters(path):
    """Process ids, other than this one, waiting for the lock on `path`: the
    library keeps the boards file open only while it takes or holds the lock, so
    while this process holds it, whoever has the file open waits for it."""
    st = os.stat(path)
    pids = set()
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit() or int(proc.name) == os.getpid():
            continue
        try:
            fds = list((proc / "fd").iterdir())
        except OSError:
            continue  # gone meanwhile, or not ours to look at
        for fd in fds:
            try:
                target = os.stat(fd)
            except OSError:
                continue
            if (target.st_dev, target.st_ino) == (st.st_dev, st.st_ino):
                pids.add(int(proc.name))
                break
    return pids


class HeldLock:
    """Holds the lock that the driver library takes on the boards file itself:
    exclusive, as a second program saving a change at the same moment would,
    or shared, as one reading the file at its start would."""

    def __init__(self, sim, shared=False):
        self.path = pathlib.Path(sim)
        self.file = open(self.path, "rb")
        fcntl.flock(self.file, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        self.since = time.monotonic()

    def waiters(self):
        return lock_waiters(self.path)

    def release(self):
        if not self.file.closed:
            fcntl.flock(self.file, fcntl.LOCK_UN)
            self.file.close()


NOBODY = 65534


def unprivileged():
    """A preexec_fn that runs the program as user nobody when the tests run as
    root (root reads and writes files whatever their permissions), or None."""
    if os.geteuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return drop


def run_with_cpu_time(argv, stdin=b"", timeout=20, cwd=None, env=None, preexec_fn=None):
    """Runs a program to its end; returns (CompletedProcess, CPU seconds it used).
    The CPU time is measured over this process's waited-for children, so no
    other child may end meanwhile (call it from one thread at a time)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout, cwd=cwd,
                            env=env, preexec_fn=preexec_fn)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result, cpu
