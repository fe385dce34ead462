"""Runs the built programs against a simulated-board file, as a user would.

Each test gets its own folder holding the board file, the trace and a home
directory, so nothing touches the user's own simulated boards.
"""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

BIN = pathlib.Path(os.environ.get("BOARDTOOLS_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "bin"))


def serial_board(base=0x300, eeprom=None, registers=None, **extra):
    board = {"kind": "serial", "base": base,
             "eeprom": list(eeprom) if eeprom is not None else [0xFF] * 32,
             "registers": list(registers) if registers is not None else [0] * 256}
    board.update(extra)
    return board


def analog_board(board_type=15, base=0x300, eeprom=None, **extra):
    board = {"kind": "analog", "type": board_type, "base": base,
             "eeprom": list(eeprom) if eeprom is not None else [0xFF] * 128}
    board.update(extra)
    return board


def daq_board(base=0x280, ad=None, dio_in=0, **extra):
    board = {"kind": "daq", "type": 19, "base": base,
             "ad": list(ad) if ad is not None else [0] * 16, "dio_in": dio_in,
             "da": [2048] * 4, "dio_out": 0}
    board.update(extra)
    return board


class SimTestCase(unittest.TestCase):
    """A fresh folder with a simulated-board file for every test."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="boardtools-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sim = self.dir / "boards.json"
        self.trace = self.dir / "trace.log"

    def write_sim(self, boards, clock="virtual", **top):
        doc = {"clock": clock, "boards": boards}
        doc.update(top)
        self.sim.write_text(json.dumps(doc))

    def read_sim(self):
        return json.loads(self.sim.read_text())

    def board(self, index=0):
        return self.read_sim()["boards"][index]

    def trace_lines(self):
        return self.trace.read_text().splitlines() if self.trace.exists() else []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZEBUD_")}
        env.update(HOME=str(self.dir / "home"), XDG_STATE_HOME=str(self.dir / "state"),
                   ZEBUD_SIM=str(self.sim), ZEBUD_TRACE=str(self.trace))
        env.update(extra)
        return env

    def run_program(self, program, *args, stdin=b"", timeout=20, cwd=None, env=None):
        """Runs build/bin/<program> with piped standard input; returns CompletedProcess (bytes)."""
        return subprocess.run([str(BIN / program), *map(str, args)], input=stdin,
                              capture_output=True, timeout=timeout, cwd=cwd or self.dir,
                              env=env if env is not None else self.env())
