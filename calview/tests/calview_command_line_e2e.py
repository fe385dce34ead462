# SPDX-License-Identifier: GPL-2.0-or-later
"""calview from the command line on the simulated boards: back up the
calibration EEPROM to a file, restore it, verify it, set the boot mode and
print the views, each action one line, with exit statuses a script can
trust and nothing asked."""
import calendar
import json
import os
import re
import subprocess
import time
import unittest

from harness import BIN, SimTestCase, analog_board
from calview_piped_e2e import ENTER, calibration_image, calibration_table, dump

IMAGE = calibration_image()
KESTRIN = ["--board", "kestrin", "--base", "360"]
USAGE_HINT = b"Try 'calview --help' for more information.\n"


def file_lines(image):
    """The bytes of a saved file as calview writes them, after its header."""
    return ["%02x: " % a + " ".join("%02X" % v for v in image[a:a + 16]) for a in range(0, 128, 16)]


def changed(image, changes):
    after = list(image)
    for address, value in changes.items():
        after[address] = value
    return after


class CommandLine(SimTestCase):
    def setUp(self):
        super().setUp()
        self.write_sim([analog_board(16, 0x360, IMAGE), analog_board(15, 0x340, IMAGE)])

    def calview(self, *args, stdin=b"", env=None):
        return self.run_program("calview", *args, stdin=stdin, env=env)

    def set_eeprom(self, image, index=0, **keys):
        doc = self.read_sim()
        doc["boards"][index]["eeprom"] = list(image)
        doc["boards"][index].update(keys)
        self.sim.write_text(json.dumps(doc))

    def calls(self, name):
        return [line for line in self.trace_lines() if line.startswith(name + " ")]

    def save(self, name="before.cal", args=KESTRIN):
        result = self.calview(*args, "--save", name)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"save %s: 128 bytes saved\n" % name.encode(), b"", 0))
        return self.dir / name


class BackupAndRestore(CommandLine):
    def test_save_change_load_restores_the_saved_image(self):
        before = int(time.time())
        saved = self.save()
        after = int(time.time()) + 1
        lines = saved.read_text().splitlines()
        header = re.fullmatch(r"calview-eeprom model=Kestrin size=128 saved=(\S+)", lines[0])
        self.assertTrue(header, lines[0])
        when = calendar.timegm(time.strptime(header.group(1), "%Y-%m-%dT%H:%M:%SZ"))
        self.assertTrue(before <= when <= after, header.group(1))
        self.assertEqual([line for line in lines[1:] if not line.startswith("#")], file_lines(IMAGE))
        self.assertEqual(self.board()["eeprom"], IMAGE, "saving changed nothing")

        changes = {0x05: 0x00, 0x21: 0x5A, 0x7F: 0x01}
        self.set_eeprom(changed(IMAGE, changes))
        self.trace.unlink()
        result = self.calview(*KESTRIN, "--load", "before.cal")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"load before.cal: 3 bytes written, all 128 read back as in the file\n", b"", 0))
        self.assertEqual(self.board()["eeprom"], IMAGE)
        # Only the three bytes that differ are written; every byte is read
        # before and after, one call each.
        self.assertEqual(self.calls("zebSetEEPROM"),
                         ["zebSetEEPROM 1 0x%x 0x%x = 0" % (a, IMAGE[a]) for a in sorted(changes)])
        reads = [int(line.split()[2], 16) for line in self.calls("zebGetEEPROM")]
        self.assertEqual(reads, list(range(128)) * 2)
        self.assertEqual(self.calls("zebInitBoard"), ["zebInitBoard 16 0x360 = 0 handle 1"])

    def test_load_of_what_the_eeprom_holds_writes_nothing(self):
        self.save()
        self.trace.unlink()
        result = self.calview(*KESTRIN, "--load", "before.cal")
        self.assertEqual((result.stdout, result.returncode),
                         (b"load before.cal: 0 bytes written, all 128 read back as in the file\n", 0))
        self.assertEqual(self.calls("zebSetEEPROM"), [])

    def test_saving_replaces_the_file_keeping_its_mode(self):
        target = self.dir / "kept.cal"
        target.write_text("old\n")
        target.chmod(0o640)
        self.save("kept.cal")
        self.assertEqual(target.stat().st_mode & 0o777, 0o640)
        self.assertTrue(target.read_text().startswith("calview-eeprom model=Kestrin "))
        self.assertEqual([name for name in os.listdir(self.dir) if name.startswith("kept.cal")], ["kept.cal"],
                         "no temporary file is left")

    def test_a_save_that_cannot_be_made_fails_and_stops(self):
        result = self.calview(*KESTRIN, "--save", "no/such/folder.cal", "--boot-mode", "4")
        self.assertEqual(result.stdout, b"save no/such/folder.cal: not saved: No such file or directory\n"
                                        b"boot-mode 4: not run\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.calls("zebSetEEPROM"), [])
        self.assertEqual(self.board()["eeprom"], IMAGE)


class Verify(CommandLine):
    def test_verify_names_the_first_byte_that_differs(self):
        self.save()
        result = self.calview(*KESTRIN, "--verify", "before.cal")
        self.assertEqual((result.stdout, result.returncode),
                         (b"verify before.cal: the EEPROM holds the file, all 128 bytes\n", 0))
        self.set_eeprom(changed(IMAGE, {0x41: 0x00, 0x50: 0xEE}))
        self.trace.unlink()
        result = self.calview(*KESTRIN, "--verify", "before.cal")
        self.assertEqual(result.stdout, b"verify before.cal: byte 0x41 reads 0x00, the file has 0x%02X"
                                        b" (and 1 more differ)\n" % IMAGE[0x41])
        self.assertEqual((result.stderr, result.returncode), (b"", 1))
        self.assertEqual(self.calls("zebSetEEPROM"), [])

    def test_actions_run_in_order(self):
        # The example: a backup, a new boot mode, then the comparison
        # that shows what the boot mode changed.
        result = self.calview(*KESTRIN, "--save", "before.cal", "--boot-mode", "4", "--verify", "before.cal")
        differ = sum(1 for k in range(4) if IMAGE[80 + k] != IMAGE[k])
        self.assertEqual(result.stdout, b"save before.cal: 128 bytes saved\nboot-mode 4: done\n"
                                        b"verify before.cal: byte 0x00 reads 0x%02X, the file has 0x%02X"
                                        b" (and %d more differ)\n" % (IMAGE[80], IMAGE[0], differ - 1))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.board()["eeprom"], IMAGE[80:84] + IMAGE[4:])


class Refusals(CommandLine):
    """A file that cannot be used is refused before anything is written."""

    def test_a_varnel_file_is_refused_by_a_kestrin_board(self):
        self.save("varnel.cal", ["--board", "varnel", "--base", "340"])
        self.set_eeprom(changed(IMAGE, {3: 0}), index=1)  # the Varnel's copy now differs
        before = self.sim.read_bytes()
        self.trace.unlink()
        result = self.calview(*KESTRIN, "--load", "varnel.cal", "--show", "hex")
        self.assertEqual(result.stdout, b"load varnel.cal: the file holds the EEPROM of a Varnel board, "
                                        b"this is a Kestrin; nothing written\nshow hex: not run\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.calls("zebSetEEPROM"), [])
        self.assertEqual(self.sim.read_bytes(), before)

    def test_files_that_cannot_be_used(self):
        saved = self.save().read_text()
        fifo = self.dir / "fifo.cal"
        os.mkfifo(fifo)
        cases = (("malformed line", saved.replace("\n30: ", "\n30: zz "),
                  "line 8: 'zz' is no byte (two hexadecimal digits)"),
                 ("missing byte", saved.replace(" %02X\n70: " % IMAGE[0x6F], "\n70: "), "byte 0x6f is missing"),
                 ("another size", saved.replace("size=128", "size=256", 1),
                  "line 1: an EEPROM of 256 bytes; the analog boards' holds 128"),
                 ("not a calview file", "BASEADDRESS=300\r\n",
                  "line 1: no calview-eeprom header line: not an EEPROM image saved by calview"),
                 ("no such file", None, "No such file or directory"),
                 ("a FIFO, not waited on", fifo, "not a regular file"))
        self.set_eeprom(changed(IMAGE, {0: 0, 1: 1}))
        before = self.sim.read_bytes()
        for name, text, why in cases:
            with self.subTest(name):
                path = text if isinstance(text, os.PathLike) else self.dir / "refused.cal"
                if text is None:
                    path.unlink(missing_ok=True)
                elif isinstance(text, str):
                    path.write_text(text)
                self.trace.unlink(missing_ok=True)
                for action, tail in (("--load", "; nothing written"), ("--verify", "")):
                    result = self.calview(*KESTRIN, action, str(path.name), "--boot-mode", "3")
                    self.assertEqual(result.stdout, b"%s %s: %s%s\nboot-mode 3: not run\n"
                                     % (action[2:].encode(), path.name.encode(), why.encode(), tail.encode()))
                    self.assertEqual((result.stderr, result.returncode), (b"", 1))
                self.assertEqual(self.calls("zebSetEEPROM"), [])
                self.assertEqual(self.sim.read_bytes(), before)


class BoardFaults(CommandLine):
    def test_a_byte_that_does_not_take_its_write_is_named(self):
        self.save()
        self.set_eeprom(changed(IMAGE, {0x10: 0x00, 0x11: 0x00, 0x60: 0x00}), eeprom_stuck=[0x11])
        self.trace.unlink()
        result = self.calview(*KESTRIN, "--load", "before.cal", "--show", "references")
        self.assertEqual(result.stdout, b"load before.cal: byte 0x11 reads 0x00, wanted 0x%02X\n"
                                        b"show references: not run\n" % IMAGE[0x11])
        self.assertEqual((result.stderr, result.returncode), (b"", 1))
        # The write was made and answered as done; only the read-back tells.
        self.assertIn("zebSetEEPROM 1 0x11 0x%x = 0" % IMAGE[0x11], self.trace_lines())
        self.assertEqual(len(self.calls("zebSetEEPROM")), 3)
        self.assertEqual(self.board()["eeprom"], changed(IMAGE, {0x11: 0x00}))

    def test_a_write_the_board_refuses_stops_the_load(self):
        self.save()
        self.set_eeprom(changed(IMAGE, {0x10: 0x00, 0x11: 0x00}))
        self.sim.chmod(0o444)
        before = self.sim.read_bytes()
        result = self.calview(*KESTRIN, "--load", "before.cal", "--verify", "before.cal")
        self.assertEqual(result.stdout, b"load before.cal: writing byte 0x10 gave status 6; 0 of 2 bytes written\n"
                                        b"verify before.cal: not run\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"zebud: %s: cannot save a board change: the file is read-only\n"
                         % bytes(self.sim))
        self.assertEqual(len(self.calls("zebSetEEPROM")), 1)
        self.assertEqual(self.sim.read_bytes(), before)

    def test_no_board_at_the_base_is_told_once(self):
        result = self.calview("--board", "mobrey", "--base", "0x300", "--save", "a.cal", "--show", "hex")
        self.assertEqual(result.stdout, b"Could not initialize the Mobrey board at 0x300 (status 3)\n"
                                        b"save a.cal: not run\nshow hex: not run\n")
        self.assertEqual((result.stderr, result.returncode), (b"", 1))
        self.assertFalse((self.dir / "a.cal").exists())
        self.assertEqual(self.calls("zebInitBoard")[0].split()[1:3], ["12", "0x300"])
        self.assertEqual(self.trace_lines()[-1], "zebFree = 0")

    def test_a_library_that_does_not_start(self):
        self.write_sim([analog_board(16, 0x360, IMAGE)], init_status=7)
        result = self.calview(*KESTRIN, "--show", "hex")
        self.assertEqual(result.stdout, b"Could not initialize ZEBUD (status 7)\nshow hex: not run\n")
        self.assertEqual(result.returncode, 1)


class ComediBoardFaults(CommandLine):
    """The comedi backend on the stand-in comedilib, whose memory subdevice
    stops answering reads: the board is told once, and asked nothing more."""

    def test_a_board_that_does_not_answer_is_told_once(self):
        memory = self.dir / "memory.bin"
        memory.write_bytes(bytes(IMAGE))
        shape = {"subdevices": [{"type": "memory", "channels": 128, "file": str(memory)}]}
        env = self.env(ZEBUD_BACKEND="comedi", ZEBUD_COMEDI_LIBRARY=os.environ["COMEDI_STANDIN"],
                       STANDIN_SHAPE=json.dumps(shape), STANDIN_FAIL="comedi_data_read")
        result = self.calview(*KESTRIN, "--save", "a.cal", "--load", "b.cal", "--show", "table", env=env)
        status = int(self.calls("zebGetEEPROM")[0].rsplit("= ", 1)[1].split()[0])
        self.assertNotEqual(status, 0)
        self.assertEqual(result.stdout, b"save a.cal: the board does not answer: reading byte 0x00 gave status %d\n"
                                        b"load b.cal: not run\nshow table: not run\n" % status)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(self.calls("zebGetEEPROM")), 1)
        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertFalse((self.dir / "a.cal").exists())


class Views(CommandLine):
    def test_views_as_the_menu_shows_them_without_spinner_or_prompt(self):
        # Standard input stays open and nothing is sent: a prompt or a wait
        # for a key would never end.
        program = subprocess.Popen([str(BIN / "calview"), *KESTRIN, "--show", "hex", "--show", "decimal",
                                    "--show", "table", "--show", "boot-mode", "--show", "references",
                                    "--boot-mode", "11", "--show", "boot-mode"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.dir, env=self.env())
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        program.wait(timeout=30)
        out, err = program.stdout.read(), program.stderr.read()
        program.stdin.close()
        program.stdout.close()
        program.stderr.close()
        after = list(IMAGE)
        after[0:4] = IMAGE[64 + 44:68 + 44]
        expected = (dump(IMAGE, True)[:-len(ENTER)] + dump(IMAGE, False)[:-len(ENTER)] +
                    calibration_table(IMAGE)[:-len(ENTER)] + b"Current boot mode: 6\n" +
                    b"Current Reference Voltages:\n\n"
                    b"Reference 0:      5.00\nReference 1:     -2.50\nReference 2:     10.00\n"
                    b"Reference 3:     -0.00\nReference 4:    -64.31\nReference 5:      1.25\n" +
                    b"boot-mode 11: done\n" + b"Current boot mode: 6\n")
        self.assertEqual(out, expected)
        self.assertEqual((err, program.returncode), (b"", 0))
        self.assertNotIn(b"\b", out)
        self.assertEqual(self.board()["eeprom"], after)
        # Modes 6 and 11 hold the same values: the first is shown, as the menu does.
        self.assertEqual(IMAGE[64 + 24:68 + 24], IMAGE[64 + 44:68 + 44])

    def test_views_read_what_the_menu_reads(self):
        for view, addresses in (("hex", range(128)), ("table", [*range(4), *range(64, 128)]),
                                ("references", range(32, 50)), ("boot-mode", [*range(4), *range(64, 64 + 7 * 4)])):
            with self.subTest(view):
                self.trace.unlink(missing_ok=True)
                self.assertEqual(self.calview(*KESTRIN, "--show", view).returncode, 0)
                reads = [int(line.split()[2], 16) for line in self.calls("zebGetEEPROM")]
                self.assertEqual(reads, list(addresses))


class CommandLineThatCannotBeUsed(CommandLine):
    def test_status_2_with_one_line_and_nothing_done(self):
        cases = ((["--save", "a.cal"], "the actions need both --board and --base"),
                 (["--board", "varnel", "--save", "a.cal"], "the actions need both --board and --base"),
                 (["--base", "340", "--save", "a.cal"], "the actions need both --board and --base"),
                 (KESTRIN, "no action given (--save, --load, --verify, --boot-mode or --show)"),
                 ([*KESTRIN, "--frobnicate"], "unknown option '--frobnicate'"),
                 ([*KESTRIN, "a.cal"], "unexpected argument 'a.cal'"),
                 ([*KESTRIN, "--save"], "option '--save' needs a file name"),
                 ([*KESTRIN, "--save="], "option '--save' needs a file name"),
                 ([*KESTRIN, "--load"], "option '--load' needs a file name"),
                 ([*KESTRIN, "--show"], "option '--show' needs a view"),
                 ([*KESTRIN, "--boot-mode"], "option '--boot-mode' needs a mode from 0 to 15"),
                 (["--board", "halden", "--base", "340", "--show", "hex"],
                  "unknown board model 'halden' (varnel, kestrin or mobrey)"),
                 (["--board", "--base", "340", "--show", "hex"],
                  "unknown board model '--base' (varnel, kestrin or mobrey)"),
                 (["--board", "varnel", "--base", "zz", "--show", "hex"],
                  "'zz' is no base address (hexadecimal, 0 to FFFF)"),
                 (["--board", "varnel", "--base", "10000", "--show", "hex"],
                  "'10000' is no base address (hexadecimal, 0 to FFFF)"),
                 (["--board", "varnel", "--board", "kestrin", "--base", "340", "--show", "hex"],
                  "option '--board' given twice"),
                 ([*KESTRIN, "--base", "340", "--show", "hex"], "option '--base' given twice"),
                 ([*KESTRIN, "--boot-mode", "16"], "'16' is no boot mode (0 to 15)"),
                 ([*KESTRIN, "--boot-mode", "-1"], "'-1' is no boot mode (0 to 15)"),
                 ([*KESTRIN, "--show", "pretty"],
                  "unknown view 'pretty' (hex, decimal, table, boot-mode or references)"),
                 ([*KESTRIN, "--save", "a.cal", "\x1b[2J"], "unexpected argument '\\x1b[2J'"))
        before = self.sim.read_bytes()
        for args, error in cases:
            with self.subTest(" ".join(args)):
                self.trace.unlink(missing_ok=True)
                result = self.calview(*args, stdin=b"1340\n6")
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"calview: " + error.encode() + b"\n" + USAGE_HINT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(self.trace_lines(), [], "the library was not opened")
                self.assertFalse((self.dir / "a.cal").exists())
        self.assertEqual(self.sim.read_bytes(), before)

    def test_options_take_their_argument_either_way(self):
        result = self.calview("--board=Kestrin", "--base=0x360", "--save=x.cal", "--verify", "x.cal")
        self.assertEqual(result.stdout, b"save x.cal: 128 bytes saved\n"
                                        b"verify x.cal: the EEPROM holds the file, all 128 bytes\n")
        self.assertEqual(result.returncode, 0)

    def test_help_lists_every_option_view_and_model(self):
        result = self.calview("--help")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        for word in (b"--board MODEL", b"--base HEX", b"--save FILE", b"--load FILE", b"--verify FILE",
                     b"--boot-mode N", b"--show VIEW", b"--help", b"--version", b"varnel, kestrin or mobrey",
                     b"hex, decimal, table, boot-mode or references",
                     b"calview --board kestrin --base 360 --save kestrin.cal",
                     b"calview --board kestrin --base 360 --load kestrin.cal"):
            self.assertIn(word, result.stdout)
        # --help wins wherever it stands, and opens nothing.
        self.assertEqual(self.calview(*KESTRIN, "--save", "a.cal", "--help").stdout, result.stdout)
        self.assertFalse((self.dir / "a.cal").exists())
        self.assertEqual(self.trace_lines(), [])

    def test_lost_output_has_its_own_status(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([str(BIN / "calview"), *KESTRIN, "--show", "hex"], stdin=subprocess.DEVNULL,
                                    stdout=full, stderr=subprocess.PIPE, timeout=30, cwd=self.dir, env=self.env())
        self.assertEqual(result.stderr, b"calview: write error on standard output: No space left on device\n")
        self.assertEqual(result.returncode, 4)


if __name__ == "__main__":
    unittest.main()
