#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs Haldenview under a private Xvfb on the library's default simulated
boards, with a pattern on the digital inputs, and saves a picture of its
window, or with --chart of the panel and the chart beside it.

Usage: haldenview/tools/screenshot.py [--chart] BUILD_BIN_DIR OUTPUT.png [SECONDS]
"""
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from io import BytesIO

from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import x11client  # noqa: E402

TITLE = "Corvane Corporation Halden Monitor"
CHART = "Halden Monitor chart"

ZEB_VERSION_HALDEN = 0x520


def default_boards(lib_dir, state_home):
    """The library's own default boards file: zebInit writes it into the
    state folder on first use, so the picture shows the board users get."""
    for name in ("ZEBUD_SIM", "ZEBUD_TRACE", "ZEBUD_BACKEND"):
        os.environ.pop(name, None)
    os.environ["XDG_STATE_HOME"] = str(state_home)
    library = ctypes.CDLL(str(lib_dir / "libzebud52.so"))
    status = library.zebInit(ZEB_VERSION_HALDEN)
    if status != 0:
        sys.exit(f"zebInit returned {status}")
    library.zebFree()
    return json.loads((state_home / "zebud" / "boards.json").read_text())


def small(png):
    """The picture in a palette of its 256 most used colours, unmixed: a
    panel's flat colours and the text's few shades keep their look at a third
    of the size, which the README and the AppStream entry are fetched at."""
    out = BytesIO()
    Image.open(BytesIO(png)).convert("RGB").quantize(
        256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).save(out, "PNG", optimize=True)
    return out.getvalue()


def main():
    args = sys.argv[1:]
    chart = "--chart" in args
    args = [a for a in args if a != "--chart"]
    bin_dir = pathlib.Path(args[0]).resolve()
    binary = bin_dir / "Haldenview"
    output = pathlib.Path(args[1])
    settle = float(args[2]) if len(args) > 2 else (12 if chart else 1.5)
    with tempfile.TemporaryDirectory(prefix="haldenview-shot-") as home, x11client.Xvfb(
            "1600x900x24" if chart else "1024x768x24") as xvfb:
        doc = default_boards(bin_dir.parent / "lib", pathlib.Path(home) / "state")
        for board in doc["boards"]:
            if board["kind"] == "daq":
                board["dio_in"] = 0xA5  # lamps lit in a pattern, not looped back from the outputs
        boards = pathlib.Path(home) / "boards.json"
        boards.write_text(json.dumps(doc))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZEBUD_", "QT_"))}
        env.update(DISPLAY=xvfb.display, HOME=home, XDG_RUNTIME_DIR=home, ZEBUD_SIM=str(boards),
                   QT_QPA_PLATFORM="xcb")
        # The panel alone records, so that its picture shows the status area's REC mark.
        extra = ["--chart"] if chart else ["--record", "run1.csv"]
        program = subprocess.Popen([str(binary), *extra], cwd=home, env=env)
        try:
            x = x11client.Connection(xvfb.display)
            window, _ = x.wait_for_title(TITLE)  # a recording adds to the title
            time.sleep(settle)  # let the waves move and the frame be painted
            if chart:  # both windows, from the panel's corner to the chart's far one
                beside = x.wait_for_window(CHART)
                px, py, pw, ph = x.geometry(window)
                cx, cy, cw, ch = x.geometry(beside)
                # The pointer over the plot, two thirds along: the cursor's readout.
                x.move_pointer(cx + cw * 2 // 3, cy + ch // 3)
                time.sleep(0.5)  # a few frames for the readout to be drawn
                right, bottom = max(px + pw, cx + cw), max(py + ph, cy + ch)
                output.write_bytes(small(x.png(x.root, (px, py, right - px, bottom - py))))
            else:
                output.write_bytes(small(x.png(window)))
            x.delete_window(window)
            program.wait(10)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
    print(f"{output}: Haldenview ended with status {program.returncode}")


if __name__ == "__main__":
    main()
