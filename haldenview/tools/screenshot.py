#!/usr/bin/env python3
"""Runs Haldenview under a private Xvfb on the default simulated boards and
saves a picture of its window.

Usage: haldenview/tools/screenshot.py BUILD_BIN_DIR OUTPUT.png [SECONDS]
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"


def main():
    binary = pathlib.Path(sys.argv[1]) / "Haldenview"
    output = pathlib.Path(sys.argv[2])
    settle = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
    with tempfile.TemporaryDirectory(prefix="haldenview-shot-") as home, x11client.Xvfb() as xvfb:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZEBUD_", "QT_"))}
        env.update(DISPLAY=xvfb.display, HOME=home, XDG_STATE_HOME=home, XDG_RUNTIME_DIR=home,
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
