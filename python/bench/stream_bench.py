# SPDX-License-Identifier: LGPL-2.1-or-later
"""A benchmark, not a test: a stream of the simulated Halden board at
1,000,000 samples a second (16 channels at 62,500 scans a second, on the
board's real clock) read through the Python module into numpy arrays,
against zebud_stream_reader, a plain C reader of the same stream. Rounds of
each reader alternate, each in a process of its own, so that a change in the
machine's load falls on both alike; the medians are printed.

Usage: stream_bench.py READER [rounds] [seconds]   (READER: zebud_stream_reader)
Run it with PYTHONPATH=build/python, or through
`cmake --build build --target python_stream_benchmark`."""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

RATE = 62_500          # scans a second: 16 channels, 1,000,000 samples a second
CHANNELS = 16
BLOCK = 6_250          # a tenth of a second, the module's default block

# The module's two ways: a fresh array per block (iterating the stream), and
# one array of the whole recording filled in place (readinto).
PYTHON_READER = r"""
import resource, sys, time
import numpy as np
import zebud
seconds, rate, channels, block, mode = (float(sys.argv[1]), float(sys.argv[2]),
                                        int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
with zebud.open() as lib, lib.board("halden", 0x280) as daq:
    with daq.stream(rate=rate, channels=(0, channels - 1), block=block) as s:
        want = int(seconds * s.rate)
        if mode == "readinto":
            data = np.empty((want, channels), np.int16)
            data[:] = 0   # the pages of the array touched before the clock starts
        scans, reads, c0, t0 = 0, 0, cpu(), time.monotonic()
        if mode == "readinto":
            while scans < want:
                scans += s.readinto(data[scans:])
                reads += 1
        else:
            for b in s:
                scans += len(b)
                reads += 1
                if scans >= want:
                    break
        wall, used = time.monotonic() - t0, cpu() - c0
print(scans, wall, used, s.rate, reads)
"""


def run(command, env):
    out = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {out.stderr}")
    scans, wall, cpu, rate, reads = out.stdout.split()
    scans = int(scans)
    return {"rate": scans / float(wall), "cpu_per_million": float(cpu) / (scans * CHANNELS / 1e6),
            "device_rate": float(rate), "scans_per_read": scans / int(reads)}


def main():
    reader = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = sys.argv[3] if len(sys.argv) > 3 else "4"
    with tempfile.TemporaryDirectory(prefix="zebud-bench-") as folder:
        folder = pathlib.Path(folder)
        board = {"kind": "daq", "type": 19, "base": 0x280, "ad_rate": 1_000_000,
                 "ad": [{"da": k} for k in range(4)] +
                       [{"wave": "sine", "amplitude": 10000, "period_ms": 50}] * 4 +
                       list(range(-4000, 4000, 1000)), "dio_in": "loopback"}
        (folder / "boards.json").write_text(json.dumps({"clock": "real", "boards": [board]}))
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZEBUD_")}
        env.update(ZEBUD_SIM=str(folder / "boards.json"),
                   ZEBUD_CONFIG=str(folder / "no-zebud.conf"), HOME=str(folder))
        args = [seconds, str(RATE), str(CHANNELS), str(BLOCK)]
        commands = {"C reader": [reader, *args],
                    "module, blocks": [sys.executable, "-c", PYTHON_READER, *args, "blocks"],
                    "module, readinto": [sys.executable, "-c", PYTHON_READER, *args, "readinto"]}
        results = {name: [] for name in commands}
        for _ in range(rounds):
            for name, command in commands.items():
                results[name].append(run(command, env))
    c_rate = statistics.median(r["rate"] for r in results["C reader"])
    print(f"{rounds} rounds of {seconds} s each, 16 channels at {RATE} scans/s "
          f"({RATE * CHANNELS:,} samples/s), blocks of {BLOCK} scans; medians:")
    print(f"{'reader':18} {'scans/s':>10} {'ratio to C':>10} {'CPU ms per 1M samples':>22} "
          f"{'scans per read':>14}")
    for name, runs in results.items():
        rate = statistics.median(r["rate"] for r in runs)
        cpu = statistics.median(r["cpu_per_million"] for r in runs) * 1000
        per_read = statistics.median(r["scans_per_read"] for r in runs)
        print(f"{name:18} {rate:10.0f} {rate / c_rate:10.4f} {cpu:22.2f} {per_read:14.1f}")


if __name__ == "__main__":
    main()
