# SPDX-License-Identifier: LGPL-2.1-or-later
"""A fresh simulated PC for every test: its own boards file, trace and home,
so nothing touches the user's own simulated boards or /etc/zebud.conf."""
import json
import pathlib
import subprocess

import pytest

import harness


class Sim:
    def __init__(self, folder: pathlib.Path, monkeypatch):
        self.dir = folder
        self.file = folder / "boards.json"
        self.trace = folder / "trace.log"
        self.environ = {
            "HOME": str(folder / "home"), "XDG_STATE_HOME": str(folder / "state"),
            "ZEBUD_SIM": str(self.file), "ZEBUD_TRACE": str(self.trace),
            "ZEBUD_CONFIG": str(folder / "no-zebud.conf"),
        }
        for key in ("ZEBUD_BACKEND", "ZEBUD_COMEDI", "ZEBUD_LOCK_TIMEOUT"):
            monkeypatch.delenv(key, raising=False)
        for key, value in self.environ.items():
            monkeypatch.setenv(key, value)

    def write(self, boards, clock="virtual", **top):
        self.file.write_text(json.dumps(harness.boards_file(boards, clock, **top)))

    def read(self):
        return json.loads(self.file.read_text())

    def trace_lines(self):
        return self.trace.read_text().splitlines() if self.trace.exists() else []

    def clear_trace(self):
        self.trace.unlink(missing_ok=True)

    def run_program(self, program, *args, stdin=b""):
        """A built C program against the same boards file, with its own trace."""
        trace = self.dir / f"{program}.trace"
        trace.unlink(missing_ok=True)
        env = dict(harness.os.environ, ZEBUD_TRACE=str(trace))
        result = subprocess.run([str(harness.BIN / program), *map(str, args)], input=stdin,
                                capture_output=True, timeout=60, cwd=self.dir, env=env)
        return result, trace.read_text().splitlines()


@pytest.fixture
def sim(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Sim(tmp_path, monkeypatch)
