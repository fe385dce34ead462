# SPDX-License-Identifier: GPL-2.0-or-later
"""portwise through the faults its users meet: an EEPROM that stops answering
or a board that reads back wrong, a driver library that cannot start, a
boards file that is missing, damaged, read-only or locked by another program,
a save that cannot be made, the end of the input at every prompt, a signal in
the middle of an EEPROM write, and other programs changing the same boards
file at the same time. Each case checks the message, the exit status and what
the board (the boards file) and the disk hold afterwards."""
import ctypes
import json
import os
import pathlib
import re
import signal
import struct
import subprocess
import threading
import time
import unittest

from harness import (BIN, NOBODY, HeldLock, limited_files, analog_board, run_with_cpu_time, serial_board, unprivileged,
                     wait_until)

from e2e_portwise import (BANNER, DONE, EEPROM, LOADED, PORTS, PROGRAMMED, READ_ERROR,
                          SAVED, WRITE_ERROR, ZEBUD_ERROR, PortwiseCase, choice, config_file, listing,
                          menu, packed, reading, register_writes)

FAILED = b"Reconfiguring board...FAILED\n\n"
WRITING = b"Writing configuration to EEPROM"
NOT_SAVED = b"Could not save file\n"
ASK_BASE = b"Enter Base Address in HEX: "
ASK_BASE_MENU = b"Enter base address in HEX: "
ASK_FILE = b"\nEnter filename: "
READ_ONLY = b"cannot save a board change: the file is read-only\n"

# A configuration every byte of which differs from EEPROM's, so that each
# byte written shows in the boards file.
NEW_PORTS = [(0x110 + 8 * n, 20 + n, [1, 3, 0, 1, 0, 1, 3, 3][n]) for n in range(8)]


def eeprom_writes(ports):
    """(address, byte) in the order an EEPROM save writes them."""
    low, high = packed(ports)
    writes = [(16, low), (17, high)]
    for n, (address, interrupt, _) in enumerate(ports):
        writes += [(n, (address >> 3) & 0xFF), (8 + n, interrupt & 0xFF)]
    return writes


def eeprom_after(eeprom, writes):
    image = list(eeprom)
    for address, value in writes:
        image[address] = value
    return image


def traced_eeprom_writes(lines, base=0x300):
    """The EEPROM writes the trace shows carried out: each write command with
    the data latched before it. A trace line is written when the call has
    returned, so a listed command is one the board has taken."""
    latch, writes = None, []
    for line in lines:
        words = line.split()
        if len(words) == 3 and words[0] == "zebOutp":
            port, value = int(words[1], 16), int(words[2], 16)
            if port == base + 5:
                latch = value
            elif port == base + 4 and value >= 0x80:
                writes.append((value - 0x80, latch))
    return writes


def sleeps_after_last_command(lines, base=0x300):
    """Milliseconds slept while waiting on the last EEPROM command."""
    command = "zebOutp 0x%x " % (base + 4)
    last = max(i for i, line in enumerate(lines) if line.startswith(command))
    return sum(int(line.split()[1]) for line in lines[last:] if line.startswith("zebSleep "))


def menu_load_and_save(cfg, base=b"300"):
    """The menu: base address, the configuration file into memory, then 8."""
    return base + b"\n3\n" + bytes(cfg) + b"\n8\nq\n"


class FaultCase(PortwiseCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(all(a != b for (_, a), (_, b) in zip(sorted(eeprom_writes(NEW_PORTS)),
                                                              sorted(eeprom_writes(PORTS)))))
        self.cfg = self.write_config("new.cfg", config_file(0x300, NEW_PORTS))

    def run_portwise(self, *args, stdin=b"", preexec_fn=None, env=None):
        return subprocess.run([str(BIN / "portwise"), *map(str, args)], input=stdin, capture_output=True,
                              timeout=60, cwd=self.dir, env=env or self.env(), preexec_fn=preexec_fn)

    def open_to_nobody(self):
        """Lets user nobody read the boards file and write the trace."""
        self.dir.chmod(0o755)
        self.trace.touch()
        self.trace.chmod(0o666)


class EepromFaults(FaultCase):
    """The board's EEPROM answers only so many commands, then stays busy for
    ever, as a dead EEPROM does; or the board reads back another address."""

    def test_reads_that_stop_answering(self):
        for answered in (0, 1, 3, 5, 17):
            # Bytes 16 and 17 first, then each port's address and interrupt.
            ports_read = max(0, (answered - 2) // 2)
            image = [PORTS[n] for n in range(ports_read)]
            if answered >= 2 and (answered - 2) % 2:
                image.append((EEPROM[ports_read], 0, 0))  # the raw address byte, as it was read
            image += [(0, 0, 0)] * (8 - len(image))
            # Register 0 reads back port 0's address as the board keeps it (in eighths).
            port0 = image[0][0]
            programmed = PROGRAMMED if ((port0 >> 3) & 0xFF) << 3 == port0 else FAILED
            shown = BANNER + b"\n" + reading(0x300) + b"." * ports_read + READ_ERROR
            for args, expected in ((["-d", "300"], shown), (["-e", "300"], shown + programmed)):
                with self.subTest(answered=answered, args=args):
                    self.write_sim([serial_board(0x300, eeprom=EEPROM, answer_reads=answered)])
                    self.trace.unlink(missing_ok=True)
                    self.assertEqual(self.portwise(*args, status=1), expected)
                    # -e programs the registers with whatever the load left in memory.
                    writes = register_writes(0x300, image) if args[0] == "-e" else []
                    self.assertEqual(self.board_writes(), writes)
                    self.assertEqual(self.board()["eeprom"], EEPROM)

    def test_writes_that_stop_answering(self):
        writes = eeprom_writes(NEW_PORTS)
        for answered in (0, 1, 2, 7, 17):
            ports_written = max(0, (answered - 2) // 2)
            failed = WRITING + b"." * ports_written + WRITE_ERROR
            for route in ("-le", "menu 8"):
                with self.subTest(answered=answered, route=route):
                    self.write_sim([serial_board(0x300, eeprom=EEPROM, answer_writes=answered)])
                    self.trace.unlink(missing_ok=True)
                    if route == "-le":
                        self.assertEqual(self.portwise("-le", self.cfg, status=1),
                                         BANNER + b"\n" + LOADED + listing(0x300, NEW_PORTS) + failed + PROGRAMMED)
                    else:
                        out = self.portwise(stdin=menu_load_and_save(self.cfg))
                        self.assertIn(choice(0x300) + failed + listing(0x300, NEW_PORTS), out)
                        self.assertTrue(out.endswith(choice(0x300)))  # and the menu goes on to 'q'
                    # Exactly the bytes the EEPROM took, nothing after them.
                    self.assertEqual(self.board()["eeprom"], eeprom_after(EEPROM, writes[:answered]))
                    # The failing byte was waited for about 2 s on the board's clock.
                    self.assertEqual(sleeps_after_last_command(self.port_io()), 2000)

    def test_read_back_that_does_not_match(self):
        cases = (("-e", ["-e", "300"], b"", PORTS),
                 ("-lf", ["-lf", self.cfg], b"", NEW_PORTS),
                 ("-le", ["-le", self.cfg], b"", NEW_PORTS),
                 ("menu 5", [], b"300\n3\n" + bytes(self.cfg) + b"\n5\nq\n", NEW_PORTS),
                 ("menu 6", [], b"300\n6\nq\n", PORTS))
        for name, args, stdin, ports in cases:
            with self.subTest(name):
                self.write_sim([serial_board(0x300, eeprom=EEPROM, readback=0x11)])
                self.trace.unlink(missing_ok=True)
                # The command line reports the failure in its status; the menu goes on.
                out = self.portwise(*args, stdin=stdin, status=1 if args else 0)
                self.assertIn(FAILED, out)
                self.assertNotIn(PROGRAMMED, out)
                # The registers were written all the same; only the check failed.
                self.assertEqual(self.board_writes()[-len(register_writes(0x300, ports)):],
                                 register_writes(0x300, ports))
                expected = eeprom_after(EEPROM, eeprom_writes(NEW_PORTS)) if name == "-le" else EEPROM
                self.assertEqual(self.board()["eeprom"], expected)


class LibraryFaults(FaultCase):
    """zebInit fails: portwise says so once and goes on, and every board
    operation then meets a board that does not answer."""

    def restore_sim(self):
        if self.sim.is_dir():
            self.sim.rmdir()
        elif self.sim.exists():
            self.sim.chmod(0o644)
        self.write_sim([serial_board(0x300, eeprom=EEPROM)])
        self.trace.unlink(missing_ok=True)

    def test_driver_library_that_cannot_start(self):
        sim = bytes(self.sim)
        cases = (
            ("zebInit refuses", lambda: self.write_sim([serial_board(0x300, eeprom=EEPROM)], init_status=3),
             3, b""),
            ("no boards file", lambda: self.sim.unlink(), 6,
             b"zebud: " + sim + b": no such file (named by ZEBUD_SIM)\n"),
            ("not JSON", lambda: self.sim.write_bytes(b'{"clock": "virtual", "boards": [\n'), 6,
             b"zebud: " + sim + b": not valid JSON: "),
            ("a value out of range", lambda: self.sim.write_text(
                json.dumps({"boards": [serial_board(0x300, eeprom=[1, 2, 300])]})), 6,
             b"zebud: " + sim + b": boards[0].eeprom[2]: expected an integer 0..255\n"),
            ("a folder in its place", lambda: (self.sim.unlink(), self.sim.mkdir()), 6,
             b"zebud: " + sim + b": not a regular file\n"),
            ("unreadable", lambda: self.sim.chmod(0), 6, b"zebud: " + sim + b": Permission denied\n"),
        )
        load_failed = BANNER + ZEBUD_ERROR + b"\n" + reading(0x300) + READ_ERROR
        save_failed = (BANNER + ZEBUD_ERROR + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING + WRITE_ERROR
                       + FAILED)
        self.open_to_nobody()
        for name, breakage, status, message in cases:
            for args, expected in ((["-d", "300"], load_failed), (["-le", self.cfg], save_failed)):
                with self.subTest(name, args=args[0]):
                    self.restore_sim()
                    breakage()
                    before = self.sim.read_bytes() if self.sim.is_file() else None
                    self.trace.touch(0o666)
                    self.trace.chmod(0o666)
                    result = self.run_portwise(*args, preexec_fn=unprivileged() if name == "unreadable" else None)
                    self.assertEqual(result.stdout, expected)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith(message), result.stderr)
                    self.assertEqual(result.stderr.count(b"\n"), 1 if message else 0)
                    lines = self.trace_lines()
                    self.assertEqual(lines[:2], ["zebInit 0x591 = %d" % status, "zebInitBoard 127 0x100 = 2"])
                    # Nothing was written, and no boards file was made up.
                    after = self.sim.read_bytes() if self.sim.is_file() else None
                    self.assertEqual(after, before)
                    self.assertEqual(self.sim.exists(), name != "no boards file")

    def test_no_board_at_the_given_base(self):
        cfg = self.write_config("at200.cfg", config_file(0x200, NEW_PORTS))
        cases = (("-e", ["-e", "200"], b"", BANNER + b"\n" + reading(0x200) + READ_ERROR + FAILED),
                 ("-le", ["-le", cfg], b"",
                  BANNER + b"\n" + LOADED + listing(0x200, NEW_PORTS) + WRITING + WRITE_ERROR + FAILED),
                 ("menu 8", [], menu_load_and_save(cfg, b"200"), None))
        before = self.sim.read_bytes()
        for name, args, stdin, expected in cases:
            with self.subTest(name):
                self.trace.unlink(missing_ok=True)
                out = self.portwise(*args, stdin=stdin, status=1 if args else 0)
                if expected is None:
                    self.assertIn(choice(0x200) + WRITING + WRITE_ERROR + listing(0x200, NEW_PORTS), out)
                else:
                    self.assertEqual(out, expected)
                # An empty bus reads 0xFF: busy for ever, given up after about 2 s.
                self.assertEqual(sleeps_after_last_command(self.port_io(), 0x200), 2000)
                self.assertEqual(self.sim.read_bytes(), before)


class BoardsFileFaults(FaultCase):
    def test_lock_never_released_is_given_up_with_word_of_it(self):
        # Another program keeps the lock (stopped with Ctrl-Z, say): portwise
        # does not hang. Kept by a reader, the start goes on and the changes
        # are refused as for a file that cannot keep them; kept by a writer,
        # whose save may be half done, the start itself is refused.
        before = self.sim.read_bytes()
        lock = str(self.sim)
        holder = "held by process %d" % os.getpid()
        waiting = "zebud: waiting for the lock on %s, %s (giving up after 1.5 s)" % (lock, holder)
        given_up = "the lock on %s is still taken, %s after 1.5 s" % (lock, holder)
        for kept_by, shared, stdout, stderr in (
                ("a reader", True, BANNER + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING + WRITE_ERROR + FAILED,
                 [waiting, "zebud: %s: cannot save a board change: %s" % (self.sim, given_up)]),
                ("a writer", False, BANNER + ZEBUD_ERROR + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING
                 + WRITE_ERROR + FAILED, [waiting, "zebud: %s: %s" % (self.sim, given_up)])):
            with self.subTest(kept_by):
                held = HeldLock(self.sim, shared=shared)
                self.addCleanup(held.release)
                result = self.run_portwise("-le", self.cfg, env=self.env(ZEBUD_LOCK_TIMEOUT="1.5"))
                held.release()
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines(), stderr)
                self.assertEqual(self.sim.read_bytes(), before)

    def test_read_only_boards_file(self):
        # A change the file cannot keep is not made: the EEPROM's write cycle
        # never completes and the registers keep their values, so portwise
        # reports the failures instead of "Done"; the library says why once.
        self.sim.chmod(0o444)
        before = self.sim.read_bytes()
        result = self.run_portwise("-le", self.cfg)
        self.assertEqual(result.stdout, BANNER + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING + WRITE_ERROR
                         + FAILED)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"zebud: " + bytes(self.sim) + b": " + READ_ONLY)
        self.assertEqual(self.sim.read_bytes(), before)
        # The next run finds the EEPROM as it was.
        self.assertEqual(self.portwise("-d", "300"),
                         BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS))

    def test_another_users_boards_file_stays_theirs(self):
        # root changes a user's boards file through ZEBUD_SIM: the file keeps
        # its owner, group and mode, so the user can go on changing it.
        if os.geteuid() != 0:
            self.skipTest("only root can change another user's boards file")
        os.chown(self.sim, NOBODY, NOBODY)
        self.sim.chmod(0o600)
        done = BANNER + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING + b"........" + DONE + PROGRAMMED
        result = self.run_portwise("-le", self.cfg)
        self.assertEqual((result.stdout, result.stderr, result.returncode), (done, b"", 0))
        after = os.stat(self.sim)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode & 0o7777), (NOBODY, NOBODY, 0o600))
        self.open_to_nobody()
        self.cfg.chmod(0o644)
        result = self.run_portwise("-le", self.cfg, preexec_fn=unprivileged())
        self.assertEqual((result.stdout, result.stderr, result.returncode), (done, b"", 0))
        self.assertEqual(self.board()["eeprom"], eeprom_after(EEPROM, eeprom_writes(NEW_PORTS)))

    def test_locked_boards_file_is_waited_for(self):
        before = self.sim.read_bytes()
        held = HeldLock(self.sim)
        try:
            program = subprocess.Popen([str(BIN / "portwise"), "-le", str(self.cfg)], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=self.env(), cwd=self.dir)
            self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
            wait_until(lambda: program.pid in held.waiters() or program.poll() is not None,
                       what="portwise to wait for the lock")
            # Another program holds the file for half a second: portwise keeps waiting.
            time.sleep(max(0.0, 0.5 - (time.monotonic() - held.since)))
            self.assertIn(program.pid, held.waiters())
            self.assertEqual(self.sim.read_bytes(), before)
        finally:
            held.release()
        out, err = program.communicate(timeout=60)
        self.assertEqual(out, BANNER + b"\n" + LOADED + listing(0x300, NEW_PORTS) + WRITING + b"........" + DONE
                         + PROGRAMMED)
        self.assertEqual((program.returncode, err), (0, b""))
        board = self.board()
        self.assertEqual(board["eeprom"], eeprom_after(EEPROM, eeprom_writes(NEW_PORTS)))
        self.assertEqual(board["registers"][0:16], [a >> 3 for a, _, _ in NEW_PORTS] + [i for _, i, _ in NEW_PORTS])


class SavingFaults(FaultCase):
    """A configuration file that cannot be saved: "Could not save file", never
    "Configuration Saved", the old file as it was, no temporary file left."""

    OLD = b"BASEADDRESS=2a0\r\n"

    def fills_part_way(self, folder):
        """A regular file on a disk that fills after 100 bytes."""
        (folder / "saved.cfg").write_bytes(self.OLD)

        small_files = limited_files(100, signal.SIG_IGN)
        return folder / "saved.cfg", small_files

    def missing_folder(self, folder):
        return folder / "no" / "such.cfg", None

    def read_only_folder(self, folder):
        (folder / "saved.cfg").write_bytes(self.OLD)
        folder.chmod(0o555)
        self.addCleanup(folder.chmod, 0o755)
        self.open_to_nobody()
        return folder / "saved.cfg", unprivileged()

    def folder_in_its_place(self, folder):
        (folder / "saved.cfg").mkdir()
        (folder / "saved.cfg" / "kept").write_bytes(self.OLD)
        return folder / "saved.cfg", None

    @staticmethod
    def snapshot(folder):
        return {p.relative_to(folder): (p.read_bytes() if p.is_file() else None, p.stat().st_mode)
                for p in folder.rglob("*")}

    def test_saves_that_cannot_be_made(self):
        shown = reading(0x300) + b"........" + DONE + listing(0x300, PORTS)
        targets = (("/dev/full", lambda folder: (pathlib.Path("/dev/full"), None)),
                   ("disk full part way", self.fills_part_way), ("missing folder", self.missing_folder),
                   ("read-only folder", self.read_only_folder), ("a folder in its place", self.folder_in_its_place))
        for number, (name, make) in enumerate(targets):
            for route in ("-se", "menu 7"):
                with self.subTest(name, route=route):
                    folder = self.dir / ("%d%s" % (number, route.replace(" ", "")))
                    folder.mkdir()
                    target, preexec = make(folder)
                    before = self.snapshot(folder)
                    # No trace: a file-size limit stops it as well, and the library says so.
                    env = self.env(ZEBUD_TRACE="")
                    if route == "-se":
                        result = self.run_portwise("-se", target, "300", preexec_fn=preexec, env=env)
                        self.assertEqual(result.stdout, BANNER + b"\n" + shown + NOT_SAVED)
                    else:
                        result = self.run_portwise(stdin=b"300\n4\n7\n" + bytes(target) + b"\nq\n",
                                                   preexec_fn=preexec, env=env)
                        self.assertIn(shown + choice(0x300) + ASK_FILE + NOT_SAVED + listing(0x300, PORTS)
                                      + choice(0x300), result.stdout)
                    self.assertNotIn(SAVED, result.stdout)
                    self.assertEqual((result.returncode, result.stderr), (1 if route == "-se" else 0, b""))
                    # The old file as it was, and nothing new beside it.
                    self.assertEqual(self.snapshot(folder), before)


def created_names(folder, action):
    """The names made in folder (inotify's IN_CREATE) while action() runs."""
    libc = ctypes.CDLL(None, use_errno=True)
    in_create = 0x100
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, bytes(folder), in_create) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    try:
        action()
        events = b""
        while True:
            try:
                events += os.read(fd, 65536)
            except BlockingIOError:
                break
    finally:
        os.close(fd)
    names, offset = [], 0
    while offset < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, offset)
        names.append(events[offset + 16:offset + 16 + length].rstrip(b"\0").decode())
        offset += 16 + length
    return names


class SavesKeepTheFile(FaultCase):
    """A save keeps what the file is and goes where the user meant: the
    temporary file cannot be guessed, a link another user planted is not
    followed, a file-size limit is a failed save, not a killed program."""

    OLD = b"BASEADDRESS=2a0\r\n"
    SHOWN = reading(0x300) + b"........" + DONE + listing(0x300, PORTS)

    def test_temporary_files_have_random_names_beside_the_file(self):
        folder = self.dir / "saves"
        folder.mkdir()
        target = folder / "saved.cfg"
        target.write_bytes(self.OLD)
        results = []
        made = created_names(folder, lambda: results.extend(self.run_portwise("-se", target, "300")
                                                             for _ in range(2)))
        for result in results:
            self.assertEqual(result.stdout, BANNER + b"\n" + self.SHOWN + SAVED)
        self.assertEqual(len(made), 2, made)
        for name in made:
            self.assertRegex(name, r"^saved\.cfg\.[A-Za-z0-9]{6}$")
        self.assertNotEqual(made[0], made[1])
        self.assertEqual(os.listdir(folder), ["saved.cfg"])
        self.assertEqual(target.read_bytes(), config_file(0x300, PORTS))

    def test_a_link_in_a_shared_folder(self):
        if os.geteuid() != 0:
            self.skipTest("only root can plant a link owned by another user")
        shared = self.dir / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        link = shared / "x.cfg"
        for owner, saved in (("another user's link is refused", False), ("the user's own link is followed", True)):
            with self.subTest(owner):
                victim = self.dir / "victim.cfg"
                victim.write_bytes(self.OLD)
                link.unlink(missing_ok=True)
                link.symlink_to(victim)
                if not saved:
                    os.lchown(link, NOBODY, NOBODY)
                result = self.run_portwise("-se", link, "300")
                self.assertEqual(result.stdout, BANNER + b"\n" + self.SHOWN + (SAVED if saved else NOT_SAVED))
                self.assertEqual(result.returncode, 0 if saved else 1)
                self.assertEqual(victim.read_bytes(), config_file(0x300, PORTS) if saved else self.OLD)
                self.assertTrue(link.is_symlink())
                self.assertEqual(os.listdir(shared), ["x.cfg"])

    def test_a_writable_file_in_a_read_only_folder_is_saved_in_place(self):
        folder = self.dir / "shut"
        folder.mkdir()
        target = folder / "saved.cfg"
        target.write_bytes(self.OLD)
        if os.geteuid() == 0:
            os.chown(target, NOBODY, NOBODY)
        folder.chmod(0o555)
        self.addCleanup(folder.chmod, 0o755)
        self.open_to_nobody()
        inode = target.stat().st_ino
        result = self.run_portwise("-se", target, "300", preexec_fn=unprivileged())
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (BANNER + b"\n" + self.SHOWN + SAVED, b"", 0))
        self.assertEqual(target.read_bytes(), config_file(0x300, PORTS))
        self.assertEqual(target.stat().st_ino, inode)

    def test_a_file_size_limit_fails_the_save(self):
        # ulimit -f 100 with SIGXFSZ as a shell leaves it: the save fails like
        # any other, the program goes on, and no temporary file is left. A
        # file with a second hard link, saved in place, keeps its old bytes
        # under both names.
        small_files = limited_files(100)
        for number, (route, linked) in enumerate((("-se", False), ("menu 7", False), ("-se", True))):
            with self.subTest(route=route, hard_link=linked):
                folder = self.dir / str(number)
                folder.mkdir()
                target = folder / "saved.cfg"
                target.write_bytes(self.OLD)
                if linked:
                    os.link(target, folder / "other.cfg")
                env = self.env(ZEBUD_TRACE="")  # the trace would pass the limit first
                if route == "-se":
                    result = self.run_portwise("-se", target, "300", preexec_fn=small_files, env=env)
                    self.assertEqual((result.stdout, result.returncode), (BANNER + b"\n" + self.SHOWN + NOT_SAVED, 1))
                else:
                    result = self.run_portwise(stdin=b"300\n4\n7\n" + bytes(target) + b"\nq\n",
                                               preexec_fn=small_files, env=env)
                    self.assertIn(ASK_FILE + NOT_SAVED + listing(0x300, PORTS) + choice(0x300), result.stdout)
                    self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(target.read_bytes(), self.OLD)
                self.assertEqual(sorted(os.listdir(folder)), ["other.cfg", "saved.cfg"] if linked else ["saved.cfg"])
                if linked:
                    self.assertEqual((folder / "other.cfg").read_bytes(), self.OLD)
                    self.assertEqual(os.stat(target).st_nlink, 2)


def manual_entry_cases():
    """Every prompt of manual entry, with the input ending right there."""
    head = b"300\n2\n300\n1\n"
    ask_address = b"Enter Address in HEX: "
    ask_interrupt = b"Enter interrupt in DEC: "
    ask_protocol = b"Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): "
    cases = [("manual entry: base address", b"300\n2\n", ASK_BASE),
             ("manual entry: Sorvan question", b"300\n2\n300\n", b"If configuring Sorvan enter 1, else 0: ")]
    for n in range(8):
        typed = head + b"3f8 4 0\n" * n
        cases += [("manual entry: port %d address" % n, typed, b"Port %d:\n" % n + ask_address),
                  ("manual entry: port %d interrupt" % n, typed + b"3f8\n", ask_interrupt),
                  ("manual entry: port %d protocol" % n, typed + b"3f8 4\n", ask_protocol)]
    cases += [("manual entry: after a refused interrupt", head + b"3f8 300\n",
               b"The interrupt must be 0 to 255.\n" + ask_interrupt),
              ("manual entry: after a refused protocol", head + b"3f8 4 7\n",
               b"The serial protocol must be 0 to 3.\n" + ask_protocol)]
    return cases


class OutputFaults(FaultCase):
    def test_listing_to_a_full_disk_is_reported_not_passed_for_done(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([str(BIN / "portwise"), "-d", "300"], stdout=full, stderr=subprocess.PIPE,
                                    timeout=60, cwd=self.dir, env=self.env())
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"portwise: write error on standard output: No space left on device\n")


    def test_listing_past_a_file_size_limit_is_reported(self):
        small_files = limited_files(100)  # as a shell leaves it
        with open(self.dir / "listing.txt", "wb") as listing_file:
            result = subprocess.run([str(BIN / "portwise"), "-d", "300"], stdout=listing_file, stderr=subprocess.PIPE,
                                    timeout=60, cwd=self.dir, env=self.env(ZEBUD_TRACE=""), preexec_fn=small_files)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"portwise: write error on standard output: File too large\n")

class EndOfInput(FaultCase):
    """The input ends at a prompt (a closed pipe, Ctrl-D): the program ends at
    once, having written nothing to the board."""

    CPU_LIMIT = 1.0  # seconds; a program looping on the ended input burns this at once
    WALL_LIMIT = 10  # seconds; only an upper bound for a loaded machine

    def test_every_prompt(self):
        cases = [("menu: first base address", [], b"", ASK_BASE_MENU),
                 ("menu: base address without a line end", [], b"30", menu(0x30)),
                 ("menu: choice", [], b"300\n", menu(0x300)),
                 ("menu: choice after an unknown one", [], b"300\nx\n", menu(0x300)),
                 ("menu 9: base address", [], b"300\n9\n", ASK_BASE_MENU),
                 ("menu 1: base address", [], b"0\n1\n", ASK_BASE),
                 ("menu 4: base address", [], b"0\n4\n", ASK_BASE),
                 ("menu 6: base address", [], b"0\n6\n", ASK_BASE),
                 ("menu 3: file name", [], b"300\n3\n", ASK_FILE),
                 ("menu 7: file name", [], b"300\n7\n", ASK_FILE),
                 ("menu: text that never scans", [], b"300\n2\nzz\n", menu(0x300))]
        cases += [(name, [], stdin, prompt) for name, stdin, prompt in manual_entry_cases()]
        cases += [("%s: base address" % option, [option] + extra, b"", ASK_BASE)
                  for option, extra in (("-d", []), ("-e", []), ("-se", ["out.cfg"]), ("-ss", []))]
        # Standard input closed (a read error, not an end): taken as the end.
        cases += [("closed input: " + name, args, None, prompt) for name, args, _, prompt in cases[:1] + cases[-4:]]
        before = self.sim.read_bytes()
        for name, args, stdin, prompt in cases:
            with self.subTest(name):
                result, cpu = run_with_cpu_time([str(BIN / "portwise"), *map(str, args)], stdin=stdin or b"",
                                                timeout=self.WALL_LIMIT, cwd=self.dir, env=self.env(),
                                                preexec_fn=(lambda: os.close(0)) if stdin is None else None)
                # Nothing loaded: a failed command line; the menu ends as if quit.
                self.assertEqual((result.returncode, result.stderr), (1 if args else 0, b""))
                self.assertTrue(result.stdout.endswith(prompt), result.stdout[-200:])
                self.assertLess(cpu, self.CPU_LIMIT)
                self.assertEqual(self.sim.read_bytes(), before)
        self.assertFalse((self.dir / "out.cfg").exists())


class Signals(FaultCase):
    """Ctrl-C or a kill while the EEPROM is being written: the board holds the
    bytes written up to then, in order, and the boards file stays whole."""

    def test_interrupted_eeprom_write(self):
        writes = eeprom_writes(NEW_PORTS)
        for route in ("-le", "menu 8"):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(route=route, signal=sig.name):
                    # A slow EEPROM on the real clock: 50 ms a byte, about 1 s in all.
                    self.write_sim([serial_board(0x300, eeprom=EEPROM, eeprom_write_ms=50)], clock="real")
                    self.trace.unlink(missing_ok=True)
                    argv = [str(BIN / "portwise")] + (["-le", str(self.cfg)] if route == "-le" else [])
                    stdin = b"" if route == "-le" else menu_load_and_save(self.cfg)
                    program = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE, env=self.env(), cwd=self.dir)
                    self.addCleanup(lambda p=program: p.poll() is None and (p.kill(), p.wait()))
                    program.stdin.write(stdin)
                    program.stdin.close()
                    wait_until(lambda: len(traced_eeprom_writes(self.trace_lines())) >= 4 or program.poll() is not None,
                               what="four EEPROM bytes written")
                    program.send_signal(sig)
                    program.wait(timeout=20)
                    with program.stderr:
                        self.assertEqual((program.returncode, program.stderr.read()), (-sig, b""))
                    traced = traced_eeprom_writes(self.trace_lines())
                    self.assertEqual(traced, writes[:len(traced)])  # the right bytes, in order
                    self.assertLess(len(traced), len(writes))
                    eeprom = self.board()["eeprom"]  # also: the file is valid JSON
                    # The last command may have been saved just before its trace line was written.
                    self.assertIn(eeprom, [eeprom_after(EEPROM, writes[:len(traced)]),
                                           eeprom_after(EEPROM, writes[:len(traced) + 1])])


    def test_signal_during_a_boards_file_save_leaves_no_temporary_file(self):
        # A large boards file (12 MB of padding) takes long enough to write
        # that the signal comes while its new copy is open: unnamed
        # ("#INODE (deleted)") where the file system allows, else named.
        def temporary_files():
            return [name for name in os.listdir(self.dir) if re.fullmatch(r"boards\.json\.\w{6}", name)]

        def saving(pid):
            folder = str(self.dir) + "/"
            try:
                files = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
            except OSError:
                return False
            return any(re.fullmatch(re.escape(folder) + r"(#\d+ \(deleted\)|boards\.json\.\w{6})", f)
                       for f in files)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                for name in temporary_files():  # what an earlier row left, had it failed
                    (self.dir / name).unlink()
                self.write_sim([serial_board(0x300, eeprom=EEPROM)], padding="p" * (12 << 20))
                program = subprocess.Popen([str(BIN / "portwise"), "-le", str(self.cfg)], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, env=self.env(ZEBUD_TRACE=""), cwd=self.dir)
                # A row that fails must not leave its program saving into the next row's folder.
                self.addCleanup(lambda p=program: p.poll() is None and (p.kill(), p.wait()))
                try:
                    # Reading and writing 12 MB is slow in a sanitizer build on a loaded machine.
                    wait_until(lambda: saving(program.pid) or program.poll() is not None,
                               timeout=300, what="a boards-file save under way")
                    self.assertIsNone(program.poll(), "portwise ended before a save could be signalled")
                    program.send_signal(sig)
                    program.wait(timeout=300)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                with program.stderr:
                    self.assertEqual((program.returncode, program.stderr.read()), (-sig, b""))
                self.assertEqual(temporary_files(), [])
                self.assertEqual(len(self.read_sim()["padding"]), 12 << 20)  # whole, valid JSON


class Concurrency(FaultCase):
    """Two portwise processes, each loading its own configuration files into
    its own serial board, and calview setting an analog board's boot mode, all
    at once on one boards file: after every run the file is whole and holds
    every change that run made."""

    RUNS = 30  # per loop: a portwise run makes 36 board changes, a calview run 4

    @staticmethod
    def ports(base, run):
        return [(0x100 + 8 * ((run * 8 + n + base) % 223 + 1), (run * 8 + n + base) % 256, [0, 1, 3][(run + n) % 3])
                for n in range(8)]

    def test_programs_changing_one_boards_file_at_once(self):
        modes = [[0x10 * m + k for k in range(4)] for m in range(16)]
        calibration = [0xFF] * 64 + [b for row in modes for b in row]
        self.write_sim([serial_board(0x300), serial_board(0x310),
                        analog_board(15, 0x340, eeprom=calibration)])
        failures, changes = [], [0]
        lock = threading.Lock()

        def check(condition, text):
            if not condition:
                with lock:
                    failures.append(text)
            return condition

        def only_lock_waits(stderr):
            # On a loaded machine a run may wait over a second for another's
            # lock, and says so; nothing else may appear.
            return all(line.startswith(b"zebud: waiting for the lock on ") for line in stderr.splitlines())

        def read_doc():
            return json.loads(self.sim.read_text())  # a half-written file would not parse

        def portwise_loop(index, base):
            for run in range(self.RUNS):
                ports = self.ports(base, run)
                cfg = self.write_config("board%d-%d.cfg" % (index, run), config_file(base, ports))
                result = subprocess.run([str(BIN / "portwise"), "-le", str(cfg)], capture_output=True,
                                        env=self.env(ZEBUD_TRACE=""), timeout=60)
                if not check(result.returncode == 0 and only_lock_waits(result.stderr)
                             and result.stdout.endswith(b"........" + DONE + PROGRAMMED),
                             "portwise %x run %d: %r %r" % (base, run, result.stdout[-100:], result.stderr)):
                    return
                board = read_doc()["boards"][index]
                expected = eeprom_after([0xFF] * 32, eeprom_writes(ports))
                if not check(board["eeprom"] == expected, "board %x run %d: EEPROM %r" % (base, run, board["eeprom"])):
                    return
                registers = board["registers"]
                if not check(registers[0:16] == [a >> 3 for a, _, _ in ports] + [i for _, i, _ in ports]
                             and tuple(registers[0x90:0x92]) == packed(ports),
                             "board %x run %d: registers %r" % (base, run, registers)):
                    return
                with lock:
                    changes[0] += 36

        def calview_loop():
            for run in range(self.RUNS):
                mode = run % 16
                result = subprocess.run([str(BIN / "calview")], input=b"1340\n4%d\n6" % mode, capture_output=True,
                                        env=self.env(ZEBUD_TRACE=""), timeout=60)
                if not check(result.returncode == 0 and b"\nDone\n\n" in result.stdout,
                             "calview run %d: %r" % (run, result.stdout[-200:])):
                    return
                if not check(read_doc()["boards"][2]["eeprom"][0:4] == modes[mode],
                             "calview run %d: boot values" % run):
                    return
                with lock:
                    changes[0] += 4

        threads = [threading.Thread(target=portwise_loop, args=(0, 0x300)),
                   threading.Thread(target=portwise_loop, args=(1, 0x310)),
                   threading.Thread(target=calview_loop)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(changes[0], self.RUNS * (2 * 36 + 4))
        doc = read_doc()
        self.assertEqual(len(doc["boards"]), 3)
        self.assertEqual(doc["clock"], "virtual")


if __name__ == "__main__":
    unittest.main()
