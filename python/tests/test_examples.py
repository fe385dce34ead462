# SPDX-License-Identifier: LGPL-2.1-or-later
"""The examples of docs/python.md, each run as a script by a new user (a
fresh home, the default simulated boards), and the module's own manual."""
import json
import os
import pathlib
import pydoc
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import doc_examples
import harness
from waves import scans_at

import zebud

SOURCE = pathlib.Path(os.environ.get("BOARDTOOLS_SOURCE",
                                     pathlib.Path(__file__).resolve().parents[2]))
DOCS = SOURCE / "docs" / "python.md"


EXAMPLES = doc_examples.python_examples(DOCS)


def run(sim, code, env_drop=("ZEBUD_SIM", "ZEBUD_TRACE")):
    """Runs an example as a script in the test's folder, on the default
    simulated boards of a fresh home."""
    env = {k: v for k, v in os.environ.items() if k not in env_drop}
    result = subprocess.run([sys.executable, "-c", code], cwd=sim.dir, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_page_has_the_examples_the_tests_expect():
    assert set(EXAMPLES) >= {
        "The data-acquisition board's sixteen channels as volts",
        "A stream of ten seconds into one array, saved",
        "An EEPROM backed up and compared", "An EEPROM backed up and compared 1",
        "Errors and messages", "Opening the library and a board"}


def test_sixteen_channels_as_volts(sim):
    out = run(sim, EXAMPLES["The data-acquisition board's sixteen channels as volts"])
    lines = out.splitlines()
    assert [int(l.split()[1].rstrip(":")) for l in lines] == list(range(16))
    # the default board: channels 0..3 follow the D/A at mid-scale (0 V)
    assert all(l.endswith("+0.000 V") for l in lines[:4])


def test_eeprom_backup_compares_equal(sim):
    out = run(sim, EXAMPLES["An EEPROM backed up and compared"])
    assert out == "the EEPROM matches kestrin.bin\n"
    backup = (sim.dir / "kestrin.bin").read_bytes()
    assert len(backup) == 128
    # the default Kestrin board: reference voltage 5.00 V at byte 32 is 0A 00 00
    assert backup[32:35] == bytes([0x0A, 0x00, 0x00])


def test_serial_eeprom_backup_is_the_default_boards(sim):
    out = run(sim, EXAMPLES["An EEPROM backed up and compared 1"])
    backup = bytes.fromhex(out.strip().replace(" ", ""))
    assert len(backup) == 32
    # the default board's ports at 0x100, 0x108, ... kept as address >> 3
    assert list(backup[:8]) == [0x100 + 8 * n >> 3 for n in range(8)]


def test_errors_and_messages_example(sim):
    assert run(sim, EXAMPLES["Errors and messages"]) == "no board: status 3\n"


def test_opening_example_prints_the_board_shape(sim):
    out = run(sim, EXAMPLES["Opening the library and a board"])
    assert out.startswith("BoardInfo(ad_channels=16, da_channels=4, dio_ports=3")


def default_boards_on_virtual_clock(sim):
    """A new user's default boards, made by the library, then put on the
    virtual clock: a stream of ten seconds takes none. Returns the document."""
    run(sim, "import zebud; zebud.open().close()")
    boards = sim.dir / "state" / "zebud" / "boards.json"
    document = json.loads(boards.read_text())
    document["clock"] = "virtual"
    boards.write_text(json.dumps(document))
    return document


def streams_or_skip(sim):
    """Skips where the library has no stream: the entry points missing, or
    the simulated board refusing one (ZEB_ERR_UNSUPPORTED)."""
    sim.write([harness.daq_board()])
    with zebud.open() as lib:
        if not lib.has_streams:
            pytest.skip("the library has no stream (no zebADStreamStart)")
        with lib.board("halden", 0x280) as daq:
            try:
                with daq.stream(rate=1000, channels=(0, 0)):
                    pass
            except zebud.Unsupported:
                pytest.skip("the library has no stream (ZEB_ERR_UNSUPPORTED)")


def test_stream_example_saves_ten_seconds(sim):
    streams_or_skip(sim)
    document = default_boards_on_virtual_clock(sim)
    started = time.monotonic()
    out = run(sim, EXAMPLES["A stream of ten seconds into one array, saved"])
    assert time.monotonic() - started < 5
    data = np.load(sim.dir / "run.npy")
    assert data.dtype == np.int16 and data.shape == (10000, 4)
    assert out == "10000 scans at 1000.0 scans/s in run.npy\n"
    # channels 4..7 of the default board carry its waves, scan k at k ms
    signals = next(b for b in document["boards"] if b["kind"] == "daq")["ad"][4:8]
    assert np.abs(data - np.array(scans_at(signals, 10000, 1000.0))).max() <= 1


def test_help_reads_like_the_manual_pages():
    text = pydoc.render_doc(zebud, renderer=pydoc.plaintext)
    for section in ("SYNOPSIS", "DESCRIPTION", "ERRORS", "MESSAGES", "EXAMPLES", "SEE ALSO"):
        assert re.search(rf"^\s*{section}$", text, re.M), section
    for name in zebud.__all__:
        assert getattr(zebud, name).__doc__ or name in ("BUILDS", "KINDS"), name


def test_readme_example_prints_sixteen_volts(sim):
    code = doc_examples.python_examples(SOURCE / "README.md")["Python"]
    volts = run(sim, code).replace("[", " ").replace("]", " ").split()
    assert len(volts) == 16 and [float(v) for v in volts[:4]] == [0.0] * 4


def docstring_examples():
    """The indented blocks of the EXAMPLES section of help(zebud)."""
    section = zebud.__doc__.split("\nEXAMPLES\n", 1)[1].split("\nSEE ALSO\n", 1)[0]
    blocks, block = [], []
    for line in section.splitlines():
        if line.startswith("        "):
            block.append(line[8:])
        elif line.strip() and block:
            blocks.append("\n".join(block))
            block = []
    return blocks + ["\n".join(block)] if block else blocks


def test_the_manual_examples_run(sim):
    blocks = docstring_examples()
    assert len(blocks) == 3
    default_boards_on_virtual_clock(sim)
    for code in blocks:
        run(sim, "import numpy, pathlib, zebud\n" + code)
    assert np.load(sim.dir / "run.npy").shape == (10000, 4)
    assert len((sim.dir / "kestrin.bin").read_bytes()) == 128
