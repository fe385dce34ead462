# SPDX-License-Identifier: GPL-2.0-or-later
"""haldenrec writing HDF5 and CSV against the plain reader (the stream read and
thrown away) on the simulated board with a converter of 1,000,000 samples a
second, 8 channels at 125,000 scans a second:
- real clock, 10 s: the scans each got over the scans the board took (the
  sustained rate), the overruns, and processor time per million samples;
- virtual clock (the stream runs as fast as it is read): samples a second.
Each case three times, interleaved; the medians. Not a test.
  python3 stream_bench.py BUILD/bin"""
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

BIN = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
RATE, HIGH, SECONDS = 125000, 7, 10
SAMPLES = RATE * (HIGH + 1) * SECONDS


def board_file(folder, clock):
    path = pathlib.Path(folder) / f"{clock}.json"
    waves = [{"wave": "sine", "amplitude": 30000, "period_ms": 7 + c, "offset": 0}
             for c in range(8)]
    path.write_text(json.dumps({"clock": clock, "boards": [
        {"kind": "daq", "type": 19, "base": 640, "ad": waves + [0] * 8, "ad_rate": 1000000}]}))
    return path


def run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        raise SystemExit(f"{argv}: {result.returncode} {result.stderr}")
    return result, wall, cpu


def main():
    folder = tempfile.mkdtemp(prefix="haldenrec-bench-")
    cases = {
        "plain reader": lambda out: [str(BIN / "haldenrec_plain_reader"), str(RATE), str(HIGH),
                                     str(SECONDS)],
        "haldenrec HDF5": lambda out: [str(BIN / "haldenrec"), "--rate", str(RATE), "--channels",
                                       f"0-{HIGH}", "--duration", str(SECONDS), "--record",
                                       f"{out}.h5"],
        "haldenrec CSV": lambda out: [str(BIN / "haldenrec"), "--rate", str(RATE), "--channels",
                                      f"0-{HIGH}", "--duration", str(SECONDS), "--record",
                                      f"{out}.csv"],
    }
    results = {(name, clock): [] for name in cases for clock in ("real", "virtual")}
    for round_ in range(3):
        for clock in ("real", "virtual"):
            env = dict(os.environ, ZEBUD_SIM=str(board_file(folder, clock)),
                       XDG_STATE_HOME=folder, ZEBUD_CONFIG=f"{folder}/none.conf")
            for name, argv in cases.items():
                out = f"{folder}/run"
                result, wall, cpu = run(argv(out), env)
                text = result.stdout + result.stderr
                if name == "plain reader":
                    found = json.loads(result.stdout)
                    scans, gaps = found["scans"], found["overruns"]
                else:
                    scans = int(text.split(" scans recorded")[0].rsplit(" ", 1)[1])
                    gaps = int(text.split(" scans recorded, ")[1].split(" ")[0])
                results[(name, clock)].append((scans, gaps, wall, cpu))
                for suffix in (".h5", ".csv"):
                    pathlib.Path(out + suffix).unlink(missing_ok=True)
    print(f"8 channels at {RATE} scans/s ({RATE * 8:,} samples/s), {SECONDS} s; medians of 3")
    for (name, clock), runs in results.items():
        scans = statistics.median(r[0] for r in runs)
        gaps = max(r[1] for r in runs)
        wall = statistics.median(r[2] for r in runs)
        cpu = statistics.median(r[3] for r in runs)
        samples = scans * 8
        if clock == "real":
            print(f"{name:15} real clock:    {scans / (RATE * SECONDS):.4f} of the board's scans, "
                  f"{gaps} overruns at most, {cpu / samples * 1e6:.3f} s CPU per million samples")
        else:
            print(f"{name:15} virtual clock: {samples / wall / 1e6:.1f} M samples/s, "
                  f"{cpu / samples * 1e6:.3f} s CPU per million samples")


main()
