# SPDX-License-Identifier: GPL-2.0-or-later
"""portwise as a user runs it: every command-line option, the menu driven by
piped standard input, and the failure paths, against a simulated serial board
on a virtual clock. Outputs are compared byte for byte; the driver library's
trace shows what was written to the board."""
import os
import select
import signal
import subprocess
import unittest

from harness import BIN, PtyProgram, SimTestCase, limited_files, project_version, serial_board

BANNER = (b"\nPORTWISE.EXE   Talvo series Configuration Program\n"
          b"v2.0 2-18-06  Copyright (c) 2006 Corvane Corporation\n\n")
USAGE = (b"Usage (baseaddr = optional argument, base address of board in HEX):\n"
         b"portwise -d baseaddr             Display EEPROM Contents\n"
         b"portwise -e baseaddr             Load configuration from EEPROM to Board\n"
         b"portwise -lf filename            Load configuration from File to Board\n"
         b"portwise -le filename baseaddr   Load configuration from File to Board+EEPROM\n"
         b"portwise -se filename baseaddr   Save configuration from EEPROM to File\n")
ZEBUD_ERROR = b"ZEBUD Error. Please check ZEBUD version and installation\n"
ASK_BASE = b"Enter Base Address in HEX: "
ASK_BASE_MENU = b"Enter base address in HEX: "
READ_ERROR = b"\nEEPROM read error:  read operation timed out.\n\n"
WRITE_ERROR = b"\nEEPROM write error:  write operation timed out.\n\n"
DONE = b"Done\n\n"
PROGRAMMED = b"Reconfiguring board...Done\n\n"
LOADED = b"Configuration loaded to memory\n\n"
SAVED = b"Configuration Saved\n\n"
NO_BASE = b"No base address given: board not programmed\n\n"
NOT_READ = b"No base address given: EEPROM not read\n\n"
NOT_WRITTEN = b"No base address given: EEPROM not written\n\n"
NAMES = {0: "RS232", 1: "RS422"}

# The board's EEPROM: ports at 0x3f8, 0x2f8, 0x3e8, 0x2e8, 0x100, 0x108, 0 and
# 0x7f8, interrupts 4 3 5 7 10 11 0 255, protocols 0 1 3 0 3 3 0 1.
PORTS = [(0x3f8, 4, 0), (0x2f8, 3, 1), (0x3e8, 5, 3), (0x2e8, 7, 0),
         (0x100, 10, 3), (0x108, 11, 3), (0, 0, 0), (0x7f8, 255, 1)]
EEPROM = ([a >> 3 for a, _, _ in PORTS] + [i for _, i, _ in PORTS] + [0x34, 0x4F] + [0xFF] * 14)


def name(protocol):
    return NAMES.get(protocol, "RS485")


def reading(base):
    return b"Reading configuration from EEPROM at base address 0x%x" % base


def listing(base, ports):
    text = "Base Address: 0x%x\nPort\tAddress\tInterrupt\tSerialProto\n" % base
    for n, (address, interrupt, protocol) in enumerate(ports):
        text += " %d\t 0x%x\t    %d\t    %s\n" % (n, address & 0xFFFFFFFF, interrupt, name(protocol))
    return text.encode()


def eeprom_listing(base, rows):
    text = "\nEEPROM config at 0x%x:\nPort\tAddress\tInterrupt  SerialProto\n" % base
    for n, (address, interrupt, protocol) in enumerate(rows):
        text += " %d\t 0x%x\t    %d\t    %s\n" % (n, address, interrupt, name(protocol))
    return text.encode()


def config_file(base, ports):
    text = "BASEADDRESS=%x\r\n" % base
    for n, (address, interrupt, protocol) in enumerate(ports):
        text += "[PORT %d]\r\nADDRESS=%x\r\nINTERRUPT=%d\r\nSERIALPROTOCOL=%d %s\r\n" % (
            n + 1, address & 0xFFFFFFFF, interrupt, protocol, name(protocol))
    return text.encode()


def menu(base):
    return (b"\n1) Display EEPROM contents\n"
            b"2) User Input ->   Memory\n"
            b"3) File       ->   Memory\n"
            b"4) EEPROM     ->   Memory\n"
            b"5) Memory     ->   Board Registers\n"
            b"6) EEPROM     ->   Board Registers\n"
            b"7) Memory     ->   File\n"
            b"8) Memory     ->   EEPROM\n"
            b"9) Change board base address (currently 0x%x)\n"
            b"Q) Quit\n"
            b"\n> " % base)


def choice(base):
    """The menu, then the two line ends printed after the user's line."""
    return menu(base) + b"\n\n"


def packed(ports):
    """The two protocol bytes: ports 0-3 in the low one, 4-7 in the high one, two bits each."""
    low = high = 0
    for n, (_, _, protocol) in enumerate(ports):
        if n < 4:
            low |= protocol << (2 * n)
        else:
            high |= protocol << (2 * (n - 4))
    return low & 0xFF, high & 0xFF


def register_writes(base, ports):
    """The port writes that program `ports` into the registers of a board at `base`."""
    low, high = packed(ports)
    pairs = [(0x90, low), (0x91, high)]
    for n, (address, interrupt, _) in enumerate(ports):
        if address:
            pairs += [(n, (address >> 3) & 0xFF), (8 + n, interrupt & 0xFF)]
    lines = []
    for index, value in pairs:
        lines += ["zebOutp 0x%x 0x%x" % (base, index), "zebOutp 0x%x 0x%x" % (base + 1, value)]
    return lines + ["zebOutp 0x%x 0x80" % base]


class PortwiseCase(SimTestCase):
    def setUp(self):
        super().setUp()
        self.write_sim([serial_board(0x300, eeprom=EEPROM)])

    def portwise(self, *args, stdin=b"", status=0):
        result = self.run_program("portwise", *args, stdin=stdin)
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stderr, b"")
        return result.stdout

    def port_io(self):
        return [line for line in self.trace_lines() if line.split(" ")[0] in ("zebInp", "zebOutp", "zebSleep")]

    def board_writes(self):
        """Port writes other than EEPROM read commands: what changed the board."""
        writes = []
        for line in self.port_io():
            words = line.split(" ")
            if words[0] == "zebOutp" and not (words[1] == "0x304" and int(words[2], 16) < 0x80):
                writes.append(line)
        return writes

    def write_config(self, filename, data):
        path = self.dir / filename
        path.write_bytes(data)
        return path


class CommandLine(PortwiseCase):
    def test_usage_for_help_and_unknown_options(self):
        # Asked for, the usage is a success; an option it does not know is a misuse.
        for args, status in ((["/?"], 0), (["-help"], 0), (["-x"], 2), (["-D"], 2), (["-dd", "300"], 2),
                             (["-HELP"], 2), ([""], 2)):
            with self.subTest(args=args):
                self.assertEqual(self.portwise(*args, status=status), BANNER + USAGE)
        self.assertEqual(self.port_io(), [])

    def test_help_and_version_without_the_library(self):
        self.assertEqual(self.portwise("--version"), b"portwise (board-tools) %s\n" % project_version().encode())
        helped = self.portwise("--help")
        self.assertTrue(helped.startswith(b"Configures the Talvo eight-port serial board"), helped)
        self.assertIn(b"\n\n" + USAGE + b"portwise -ss baseaddr N ", helped)
        self.assertIn(b"portwise --version ", helped)
        self.assertEqual(self.trace_lines(), [])  # the driver library was not opened

    def test_a_missing_file_name_is_named_before_the_usage(self):
        for option in ("-lf", "-le", "-se"):
            with self.subTest(option=option):
                self.assertEqual(self.portwise(option, status=2),
                                 BANNER + option.encode() + b" needs a file name.\n\n" + USAGE)
        self.assertEqual(self.port_io(), [])

    def test_display_reads_the_eeprom_only(self):
        for base in ("300", "0x300", "0X300"):
            with self.subTest(base=base):
                self.assertEqual(self.portwise("-d", base),
                                 BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS))
        self.assertEqual(self.board_writes(), [])
        self.assertEqual(self.board()["eeprom"], EEPROM)

    def test_display_without_a_base_address_asks_for_it(self):
        expected = BANNER + b"\n" + ASK_BASE + reading(0x300) + b"........" + DONE + listing(0x300, PORTS)
        self.assertEqual(self.portwise("-d", stdin=b"300\n"), expected)
        # An argument that is no number leaves the base unset, so it is asked for too.
        self.assertEqual(self.portwise("-d", "zz", stdin=b"\n\n  300\n"), expected)

    def test_end_of_input_at_the_base_address_prompt_ends_the_program(self):
        for args in (["-d"], ["-e"], ["-se", "out.cfg"], ["-ss"]):
            with self.subTest(args=args):
                self.assertEqual(self.portwise(*args, status=1), BANNER + b"\n" + ASK_BASE)
        self.assertEqual(self.port_io(), [])
        self.assertFalse((self.dir / "out.cfg").exists())

    def test_eeprom_to_board(self):
        self.assertEqual(self.portwise("-e", "300"),
                         BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS) + PROGRAMMED)
        self.assertEqual(self.board_writes(), register_writes(0x300, PORTS))
        registers = self.board()["registers"]
        self.assertEqual(registers[0:16], EEPROM[0:6] + [0, 0xFF] + EEPROM[8:14] + [0, 255])
        self.assertEqual(registers[0x90:0x92], [0x34, 0x4F])

    def test_eeprom_to_board_when_the_read_back_differs(self):
        self.write_sim([serial_board(0x300, eeprom=EEPROM, readback=0x11)])
        self.assertTrue(self.portwise("-e", "300", status=1).endswith(listing(0x300, PORTS) + b"Reconfiguring board...FAILED\n\n"))

    def test_file_to_board_uses_the_file_s_base_address(self):
        path = self.write_config("board.cfg", config_file(0x300, PORTS))
        self.assertEqual(self.portwise("-lf", path, "200"),
                         BANNER + b"\n" + LOADED + listing(0x300, PORTS) + PROGRAMMED)
        self.assertEqual(self.board_writes(), register_writes(0x300, PORTS))

    def test_file_to_board_and_eeprom(self):
        ports = [(0x2f8 - 8 * n, n + 2, [3, 1, 0, 2][n % 4]) for n in range(8)]
        self.write_sim([serial_board(0x2a0, eeprom=[0] * 32)])
        path = self.write_config("board.cfg", config_file(0x2a0, ports))
        self.assertEqual(self.portwise("-le", path),
                         BANNER + b"\n" + LOADED + listing(0x2a0, ports)
                         + b"Writing configuration to EEPROM........" + DONE + PROGRAMMED)
        eeprom = self.board()["eeprom"]
        self.assertEqual(eeprom[0:8], [(a >> 3) for a, _, _ in ports])
        self.assertEqual(eeprom[8:16], [i for _, i, _ in ports])
        self.assertEqual(eeprom[16:18], [0x87, 0x87])
        programming = register_writes(0x2a0, ports)
        self.assertEqual(self.board_writes()[-len(programming):], programming)

    def test_file_that_cannot_be_opened(self):
        # The board is still programmed, with the empty image: protocols only.
        self.assertEqual(self.portwise("-le", self.dir / "missing.cfg", "300", status=1),
                         BANNER + b"\nCould not open file\nNo configuration in memory!\n" + PROGRAMMED)
        self.assertEqual(self.board_writes(), register_writes(0x300, [(0, 0, 0)] * 8))
        # Without a base address nothing is written at all.
        self.trace.unlink()
        self.assertEqual(self.portwise("-lf", self.dir / "missing.cfg", status=1),
                         BANNER + b"\nCould not open file\n" + NO_BASE)
        self.assertEqual(self.port_io(), [])
        self.assertEqual(self.portwise("-lf", "x" * 5000, "300", status=1),
                         BANNER + b"\nCould not open file\n" + PROGRAMMED)

    def test_file_with_values_the_board_cannot_hold_loads_with_a_warning(self):
        ports = list(PORTS)
        ports[2] = (0x3e8, 300, 5)
        path = self.write_config("board.cfg", config_file(0x300, ports))
        out = self.portwise("-lf", path)
        self.assertEqual(out, BANNER + b"\n"
                         + b"Warning: port 2 ([PORT 3]): interrupt 300 is outside 0 to 255\n"
                         + b"Warning: port 2 ([PORT 3]): protocol 5 is outside 0 to 3\n"
                         + LOADED + listing(0x300, ports) + PROGRAMMED)
        self.assertEqual(self.board_writes(), register_writes(0x300, ports))

    def test_eeprom_to_file(self):
        path = self.dir / "saved.cfg"
        path.write_bytes(b"old")
        self.assertEqual(self.portwise("-se", path, "300"),
                         BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS) + SAVED)
        self.assertEqual(path.read_bytes(), config_file(0x300, PORTS))
        self.assertEqual(sorted(p.name for p in self.dir.iterdir() if p.name.endswith(".cfg")), ["saved.cfg"])
        # ...and the file loads back to the same listing.
        self.assertEqual(self.portwise("-lf", path), BANNER + b"\n" + LOADED + listing(0x300, PORTS) + PROGRAMMED)

    def test_eeprom_to_file_after_a_failed_read_saves_what_memory_holds(self):
        self.write_sim([serial_board(0x300, eeprom=EEPROM, answer_reads=5)])
        path = self.dir / "saved.cfg"
        self.assertEqual(self.portwise("-se", path, "300", status=1),
                         BANNER + b"\n" + reading(0x300) + b"." + READ_ERROR + SAVED)
        # Port 0 was read; port 1 has its raw address byte; the rest is empty.
        self.assertEqual(path.read_bytes(), config_file(0x300, [PORTS[0], (0x5f, 0, 0)] + [(0, 0, 0)] * 6))

    def test_eeprom_to_standard_output(self):
        out = self.portwise("-se", "/dev/stdout", "300")
        self.assertEqual(out, BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS)
                         + config_file(0x300, PORTS) + SAVED)
        # Standard output redirected to a file: the file comes in its place in the output.
        with open(self.dir / "out.txt", "wb") as stdout:
            subprocess.run([str(BIN / "portwise"), "-se", "/dev/stdout", "300"], stdout=stdout,
                           env=self.env(), check=True, timeout=20)
        self.assertEqual((self.dir / "out.txt").read_bytes(), out)

    def test_eeprom_to_a_file_that_cannot_be_saved(self):
        path = self.dir / "saved.cfg"
        path.write_bytes(b"old")
        before = path.stat()
        shown = BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS)
        for target in ("/dev/full", self.dir / "no" / "such.cfg", self.dir / ("n" * 300), path / "x.cfg"):
            with self.subTest(target=str(target)[:60]):
                self.assertEqual(self.portwise("-se", target, "300", status=1), shown + b"Could not save file\n")

        small_files = limited_files(100, signal.SIG_IGN)  # a write fails part way, as on a full disk

        result = subprocess.run([str(BIN / "portwise"), "-se", str(path), "300"], capture_output=True,
                                env=self.env(), preexec_fn=small_files, timeout=20)
        self.assertEqual((result.returncode, result.stdout), (1, shown + b"Could not save file\n"))
        self.assertEqual(path.read_bytes(), b"old")
        self.assertEqual(path.stat().st_ino, before.st_ino)
        simulation = {"boards.json", "trace.log"}
        self.assertEqual({p.name for p in self.dir.iterdir()} - simulation, {"saved.cfg"})

    def test_a_fifo_whose_other_end_is_late_is_waited_for_and_said(self):
        fifo = self.dir / "board.fifo"
        os.mkfifo(fifo)
        data = config_file(0x300, PORTS)
        saved = BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS) + SAVED
        cases = [(["-lf", fifo], b"write to", BANNER + b"\n" + LOADED + listing(0x300, PORTS) + PROGRAMMED),
                 (["-se", fifo, "300"], b"read", saved)]
        for args, other_end, expected in cases:
            with self.subTest(args=args[0]):
                program = subprocess.Popen([str(BIN / "portwise"), *map(str, args)], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
                self.addCleanup(program.kill)
                # The other end comes only once the wait has been said.
                ready, _, _ = select.select([program.stderr], [], [], 10)
                self.assertTrue(ready, "no notice within 10 s")
                notice = program.stderr.readline()
                self.assertEqual(notice, b"portwise: waiting for a program to " + other_end + b" "
                                 + bytes(fifo) + b" (a FIFO); Ctrl+C gives up\n")
                if args[0] == "-lf":
                    with open(fifo, "wb") as writer:
                        writer.write(data)
                else:
                    with open(fifo, "rb") as reader:
                        self.assertEqual(reader.read(), data)
                out, err = program.communicate(timeout=20)
                self.assertEqual((program.returncode, out, err), (0, expected, b""))

    def test_a_fifo_whose_other_end_is_there_is_read_without_a_notice(self):
        fifo = self.dir / "board.fifo"
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", str(self.write_config(
            "board.cfg", config_file(0x300, PORTS))), str(fifo)])
        self.addCleanup(writer.wait, 20)
        self.assertEqual(self.portwise("-lf", fifo),
                         BANNER + b"\n" + LOADED + listing(0x300, PORTS) + PROGRAMMED)

    def test_no_base_address_touches_no_port(self):
        # Base 0 would put the board's ports on the PC's DMA controller.
        cases = (
            (["-d"], b"zz\n", ASK_BASE + NOT_READ),
            (["-e", "zz"], b"0\n", ASK_BASE + NOT_READ + NO_BASE),
            (["-le", self.write_config("zero.cfg", config_file(0, PORTS))], b"",
             LOADED + listing(0, PORTS) + NOT_WRITTEN + NO_BASE),
        )
        for args, stdin, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.portwise(*args, stdin=stdin, status=1), BANNER + b"\n" + expected)
        self.assertEqual(self.port_io(), [])
        # The menu: choice 1 with no base answered, then 8 after a file load with base 0.
        script = b"0\n1\nzz\n3\n" + bytes(self.dir / "zero.cfg") + b"\n8\nq\n"
        shown = listing(0, PORTS)
        self.assertEqual(self.portwise(stdin=script),
                         BANNER + ASK_BASE_MENU + choice(0) * 2 + ASK_BASE + NOT_READ + choice(0)
                         + choice(0) + b"\nEnter filename: " + LOADED + shown + choice(0) + shown
                         + choice(0) + NOT_WRITTEN + shown + choice(0))
        self.assertEqual(self.port_io(), [])
        self.assertEqual(self.board()["eeprom"], EEPROM)

    def test_a_base_whose_ports_pass_ffff_touches_no_port(self):
        # Its ports would wrap round to I/O port 0 and on: the DMA controller, as for base 0.
        def out_of_range(base, what):
            return b"Base address 0x%x is out of range: %s\n\n" % (base, what)
        wrapping = self.write_config("wrap.cfg", config_file(0xfff9, PORTS))
        cases = (
            (["-d", "10000"], out_of_range(0x10000, b"EEPROM not read")),
            (["-e", "fffc"], out_of_range(0xfffc, b"EEPROM not read") + out_of_range(0xfffc, b"board not programmed")),
            (["-e", "ffffffff"], out_of_range(0xffffffff, b"EEPROM not read")
             + out_of_range(0xffffffff, b"board not programmed")),
            (["-ss", "fff9"], out_of_range(0xfff9, b"EEPROM not read")),
            (["-le", wrapping], LOADED + listing(0xfff9, PORTS) + out_of_range(0xfff9, b"EEPROM not written")
             + out_of_range(0xfff9, b"board not programmed")),
        )
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.portwise(*args, status=1), BANNER + b"\n" + expected)
        # The menu: base fffc typed, then 1 (show the EEPROM), 5 (program), 3 and 8 (file to EEPROM).
        script = b"fffc\n1\n5\n3\n" + bytes(wrapping) + b"\n8\nq\n"
        out = self.portwise(stdin=script)
        self.assertIn(choice(0xfffc) + out_of_range(0xfffc, b"EEPROM not read") + choice(0xfffc)
                      + out_of_range(0xfffc, b"board not programmed"), out)
        self.assertIn(choice(0xfff9) + out_of_range(0xfff9, b"EEPROM not written"), out)
        self.assertEqual(self.port_io(), [])
        # The last base that fits still works.
        self.write_sim([serial_board(0xfff8, eeprom=EEPROM)])
        self.assertTrue(self.portwise("-e", "fff8").endswith(listing(0xfff8, PORTS) + PROGRAMMED))

    def test_a_wrong_base_address_times_out_on_the_virtual_clock(self):
        self.assertEqual(self.portwise("-d", "200", status=1), BANNER + b"\n" + reading(0x200) + READ_ERROR)
        io = self.port_io()
        self.assertEqual(io[0], "zebOutp 0x204 0x10")
        self.assertEqual(io.count("zebSleep 100"), 20)
        self.assertEqual(len(io), 1 + 20 + 21)

    def test_driver_start_up_failure_is_reported_once_and_the_program_goes_on(self):
        self.write_sim([serial_board(0x300, eeprom=EEPROM)], init_status=3)
        self.assertEqual(self.portwise("-help"), BANNER + ZEBUD_ERROR + USAGE)

    def test_exit_status_tells_whether_every_action_succeeded(self):
        good = self.write_config("good.cfg", config_file(0x300, PORTS))
        cases = (  # board, arguments, status, the last text printed (the remaining actions ran)
            ({}, ["-d", "300"], 0, listing(0x300, PORTS)),
            ({}, ["-e", "300"], 0, PROGRAMMED),
            ({}, ["-lf", good], 0, PROGRAMMED),
            ({}, ["-le", good], 0, PROGRAMMED),
            ({}, ["-se", self.dir / "out.cfg", "300"], 0, SAVED),
            ({}, ["-ss", "300"], 0, b"uart 16550A\n"),
            ({"answer_reads": 3}, ["-d", "300"], 1, READ_ERROR),
            ({"answer_reads": 0}, ["-e", "300"], 1, READ_ERROR + PROGRAMMED),
            ({"answer_writes": 4}, ["-le", good], 1, WRITE_ERROR + PROGRAMMED),
            ({"readback": 0x11}, ["-lf", good], 1, b"Reconfiguring board...FAILED\n\n"),
        )
        for board, args, status, last in cases:
            with self.subTest(board=board, args=args[0]):
                self.write_sim([serial_board(0x300, eeprom=EEPROM, **board)])
                self.assertTrue(self.portwise(*args, status=status).endswith(last))

    def test_extra_arguments_are_ignored(self):
        self.assertEqual(self.portwise("-d", "300", "more", "args"),
                         BANNER + b"\n" + reading(0x300) + b"........" + DONE + listing(0x300, PORTS))


class Progress(PortwiseCase):
    """At a terminal the progress of an EEPROM read or write shows as it
    happens: the text at once, then one dot per port, not all at the end."""

    def test_progress_shows_while_the_eeprom_is_busy(self):
        cfg = self.write_config("board.cfg", config_file(0x300, PORTS))
        # The EEPROM answers the protocol bytes and two ports, then stays busy:
        # portwise waits about 2 s (real time) on the third port.
        cases = (("read", ["-d", "300"], {"answer_reads": 6}, reading(0x300) + b".."),
                 ("write", ["-le", cfg], {"answer_writes": 6}, b"Writing configuration to EEPROM.."))
        for name, args, board, shown in cases:
            with self.subTest(name):
                self.write_sim([serial_board(0x300, eeprom=EEPROM, **board)], clock="real")
                term = PtyProgram([str(BIN / "portwise"), *map(str, args)], self.env(), str(self.dir))
                self.addCleanup(term.close)
                term.expect(shown)
                term.drain()
                # Still waiting on the busy EEPROM: nothing after the dots yet.
                self.assertEqual(term.output, b"")
                self.assertIsNone(term.status)
                self.assertEqual(term.wait(), 1)
                self.assertTrue(term.output.startswith(b"\r\nEEPROM"), term.output)


def setserial(first, ports):
    return b"".join(b"setserial /dev/ttyS%d port 0x%x irq %d uart 16550A\n" % (first + n, address, interrupt)
                    for n, (address, interrupt, _) in enumerate(ports) if address)


class SerialPorts(PortwiseCase):
    """-ss: the lines that tell Linux's serial driver where the board's ports are."""

    LOADED_EEPROM = reading(0x300) + b"........" + DONE

    def test_lines_after_the_load_numbered_from_ttys4_or_the_given_number(self):
        for args, first in ((["300"], 4), (["0x300", "0"], 0), (["300", "16"], 16), (["300", "+5"], 5),
                            (["300", "2147483640"], 2147483640)):
            with self.subTest(args=args):
                self.assertEqual(self.portwise("-ss", *args), BANNER + b"\n" + self.LOADED_EEPROM + setserial(first, PORTS))
        self.assertEqual(self.board_writes(), [])
        # Port 6 sits at address 0: no line, and ttyS10 is left out.
        out = self.portwise("-ss", "300")
        self.assertIn(b"setserial /dev/ttyS11 port 0x7f8 irq 255 uart 16550A\n", out)
        self.assertNotIn(b"ttyS10", out)

    def test_without_a_base_address_it_is_asked_for(self):
        for args in ([], ["zz"], ["zz", "8"]):
            with self.subTest(args=args):
                first = int(args[1]) if len(args) > 1 else 4
                self.assertEqual(self.portwise("-ss", *args, stdin=b"300\n"),
                                 BANNER + b"\n" + ASK_BASE + self.LOADED_EEPROM + setserial(first, PORTS))

    def test_a_failed_read_prints_no_lines(self):
        self.write_sim([serial_board(0x300, eeprom=EEPROM, answer_reads=9)])
        self.assertEqual(self.portwise("-ss", "300", status=1), BANNER + b"\n" + reading(0x300) + b"..." + READ_ERROR)
        self.assertEqual(self.portwise("-ss", "200", status=1), BANNER + b"\n" + reading(0x200) + READ_ERROR)

    def test_a_first_number_that_is_not_one_gets_the_usage(self):
        # Too large for a ttyS number, or its eighth port would be.
        too_large = ("2147483641", "2147483647", "99999999999", "9" * 400)
        for number in ("-1", "x", "4x", "", "0x4", "-2147483648") + too_large:
            with self.subTest(number=number[:20]):
                self.assertEqual(self.portwise("-ss", "300", number, status=2),
                                 BANNER + b"-ss: the first ttyS number must be a decimal number of 0 or more, not \""
                                 + number.encode() + b"\".\n\n" + USAGE)
        self.assertEqual(self.port_io(), [])


class Menu(PortwiseCase):
    def test_first_pass_asks_for_the_base_address_and_the_menu_comes_twice(self):
        self.assertEqual(self.portwise(stdin=b"300\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0x300) + choice(0x300))
        self.assertEqual(self.port_io(), [])

    def test_only_lower_case_q_quits(self):
        self.assertEqual(self.portwise(stdin=b"300\nQ\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0x300) * 3)

    def test_end_of_input_ends_the_program(self):
        for script, expected in ((b"", ASK_BASE_MENU),
                                 (b"300\n", ASK_BASE_MENU + choice(0x300) + menu(0x300)),
                                 (b"300\n7\n", ASK_BASE_MENU + choice(0x300) * 2 + b"\nEnter filename: "),
                                 (b"300\n2\n2a0\n1\n3f8 4\n", ASK_BASE_MENU + choice(0x300) * 2
                                  + b"Enter Base Address in HEX: \nIf configuring Sorvan enter 1, else 0: \n"
                                  + b"Port 0:\nEnter Address in HEX: Enter interrupt in DEC: "
                                  + b"Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): ")):
            with self.subTest(script=script):
                self.assertEqual(self.portwise(stdin=script), BANNER + expected)

    def test_after_choice_1_the_listing_is_not_shown_again(self):
        out = self.portwise(stdin=b"300\n4\n1\n5\nq\n")
        loaded = listing(0x300, PORTS)
        self.assertEqual(out, BANNER + ASK_BASE_MENU + choice(0x300)
                         + choice(0x300) + reading(0x300) + b"........" + DONE
                         + loaded + choice(0x300) + eeprom_listing(0x300, PORTS)
                         + choice(0x300) + PROGRAMMED
                         + loaded + choice(0x300))
        self.assertEqual(self.board_writes(), register_writes(0x300, PORTS))

    def test_choice_1_asks_for_the_base_address_when_there_is_none(self):
        out = self.portwise(stdin=b"0\n1\n300\nq\n")
        # The rest of the answer's line is the next choice: the menu comes twice.
        self.assertEqual(out, BANNER + ASK_BASE_MENU + choice(0) + choice(0) + ASK_BASE
                         + eeprom_listing(0x300, PORTS) + choice(0x300) + choice(0x300))

    def test_manual_entry_to_eeprom_and_board(self):
        ports = [(0x100 + 8 * n, 3 + n, [0, 1, 3, 2][n % 4]) for n in range(8)]
        script = b"2a0\n2\n300\n1\n" + b"".join(b"%x %d %d\n" % p for p in ports) + b"8\n5\nq\n"
        typing = b"Enter Base Address in HEX: \nIf configuring Sorvan enter 1, else 0: \n" + b"".join(
            b"Port %d:\nEnter Address in HEX: Enter interrupt in DEC: " % n
            + b"Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): " for n in range(8))
        shown = listing(0x300, ports)
        self.assertEqual(self.portwise(stdin=script),
                         BANNER + ASK_BASE_MENU + choice(0x2a0) + choice(0x2a0) + typing
                         + shown + choice(0x300) + shown + choice(0x300)
                         + b"Writing configuration to EEPROM........" + DONE
                         + shown + choice(0x300) + PROGRAMMED + shown + choice(0x300))
        eeprom = self.board()["eeprom"]
        self.assertEqual(eeprom[0:18], [a >> 3 for a, _, _ in ports] + [i for _, i, _ in ports] + [0xB4, 0xB4])
        self.assertEqual(self.board_writes()[-len(register_writes(0x300, ports)):], register_writes(0x300, ports))

    def test_manual_entry_refuses_what_the_board_cannot_hold(self):
        script = b"300\n2\n300\n1\n3f8 256\n4 7\n3\n" + b"0 0 0\n" * 7 + b"q\n"
        out = self.portwise(stdin=script)
        self.assertIn(b"Port 0:\nEnter Address in HEX: Enter interrupt in DEC: "
                      b"The interrupt must be 0 to 255.\nEnter interrupt in DEC: "
                      b"Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): "
                      b"The serial protocol must be 0 to 3.\n"
                      b"Enter serial protocol in DEC (0=RS232, 1=RS422, 3=RS485): Port 1:\n", out)
        self.assertIn(b" 0\t 0x3f8\t    4\t    RS485\n", out)

    def test_load_then_program_also_after_a_failed_load(self):
        self.write_sim([serial_board(0x300, eeprom=EEPROM, answer_reads=0)])
        self.assertEqual(self.portwise(stdin=b"300\n6\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0x300) + choice(0x300)
                         + reading(0x300) + READ_ERROR + PROGRAMMED + choice(0x300))

    def test_programming_before_anything_was_loaded(self):
        self.assertEqual(self.portwise(stdin=b"300\n5\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0x300) * 2 + PROGRAMMED + choice(0x300))
        self.assertEqual(self.board_writes(), register_writes(0x300, [(0, 0, 0)] * 8))
        self.trace.unlink()
        self.assertEqual(self.portwise(stdin=b"0\n5\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0) * 2 + NO_BASE + choice(0))
        self.assertEqual(self.port_io(), [])

    def test_saving_to_eeprom_needs_a_configuration(self):
        self.assertEqual(self.portwise(stdin=b"300\n8\nq\n"),
                         BANNER + ASK_BASE_MENU + choice(0x300) * 2 + b"No configuration in memory!\n" + choice(0x300))
        self.assertEqual(self.board_writes(), [])

    def test_files_from_the_menu(self):
        path = self.dir / "menu.cfg"
        script = b"300\n4\n7\n" + bytes(path) + b"\n9\n2a0\n3\n" + bytes(path) + b"  \nq\n"
        shown = listing(0x300, PORTS)
        self.assertEqual(self.portwise(stdin=script),
                         BANNER + ASK_BASE_MENU + choice(0x300) * 2 + reading(0x300) + b"........" + DONE
                         + shown + choice(0x300) + b"\nEnter filename: " + SAVED
                         + shown + choice(0x300) + shown + choice(0x300) + ASK_BASE_MENU
                         + listing(0x2a0, PORTS) + choice(0x2a0)
                         + listing(0x2a0, PORTS) + choice(0x2a0) + b"\nEnter filename: " + LOADED
                         + shown + choice(0x300) + shown + choice(0x300))
        self.assertEqual(path.read_bytes(), config_file(0x300, PORTS))

    def test_a_file_name_of_any_length(self):
        long_name = b"y" * 5000
        out = self.portwise(stdin=b"300\n3\n" + long_name + b"\n7\n" + long_name + b"\nq\n")
        self.assertIn(b"\nEnter filename: Could not open file\n", out)
        self.assertIn(b"\nEnter filename: Could not save file\n", out)


if __name__ == "__main__":
    unittest.main()
