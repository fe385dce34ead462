#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs Haldenview under a private Xvfb on a simulated board wired like the
default one, with a pattern on the digital inputs, and saves a picture of
its window.

Usage: haldenview/tools/screenshot.py BUILD_BIN_DIR OUTPUT.png [SECONDS]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"

BOARD = {"kind": "daq", "type": 19, "base": 0x280, "ad_rate": 100000, "dio_in": 0xA5,
         "ad": [{"da": 0}, {"da": 1}, {"da": 2}, {"da": 3},
                {"wave": "sine", "amplitude": 16000, "period_ms": 2000},
                {"wave": "triangle", "amplitude": 12000, "period_ms": 4000},
                {"wave": "square", "amplitude": 8000, "period_ms": 1000},
                {"wave": "sine", "amplitude": 4000, "period_ms": 500, "offset": 8000},
                0, 1638, -1638, 8192, -8192, 16383, -16384, 32767],
         "da": [2048] * 4, "dio_out": 0, "init_status": 0}


def main():
    binary = pathlib.Path(sys.argv[1]) / "Haldenview"
    output = pathlib.Path(sys.argv[2])
    settle = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
    with tempfile.TemporaryDirectory(prefix="haldenview-shot-") as home, x11client.Xvfb() as xvfb:
        boards = pathlib.Path(home) / "boards.json"
        boards.write_text(json.dumps({"clock": "real", "boards": [BOARD]}))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZEBUD_", "QT_"))}
        env.update(DISPLAY=xvfb.display, HOME=home, XDG_RUNTIME_DIR=home, ZEBUD_SIM=str(boards),
                   QT_QPA_PLATFORM="xcb")
        program = subprocess.Popen([str(binary)], cwd=home, env=env)
        try:
            x = x11client.Connection(xvfb.display)
            window = x.wait_for_window(TITLE)
            time.sleep(settle)  # let the waves move and the frame be painted
            output.write_bytes(x.png(window))
            x.delete_window(window)
            program.wait(10)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
    print(f"{output}: Haldenview ended with status {program.returncode}")


if __name__ == "__main__":
    main()
