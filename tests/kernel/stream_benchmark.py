# SPDX-License-Identifier: GPL-2.0-or-later
"""A benchmark, not a test: haldenrec recording comedi_test's eight inputs
into HDF5 and CSV against comedilib's plain command reader and the library's
plain stream reader, in the test machine (guest.py, one emulated processor),
at each rate for SECONDS, ROUNDS times interleaved. Prints every run as JSON
(kept in LOGS/stream-bench.json) and the medians:
- kept: the scans read over the scans the device took while it ran (for
  haldenrec, which numbers scans by the device's clock and ends at SECONDS of
  it: recorded over rate x SECONDS);
- ratio: a case's kept over the comedilib reader's at the same rate;
- overruns and, for the first, the scans read before it;
- processor time (user and system) per million samples recorded, and the
  share of the emulated processor busy during the run.

Usage: stream_benchmark.py BIN CACHE LOGS [SECONDS ROUNDS BUFFER_SCANS RATE...]"""
import json
import os
import pathlib
import statistics
import sys

import guest

HERE = pathlib.Path(__file__).resolve().parent
CHANNELS = 8


def summary(runs):
    lines = []
    plain = {}
    for rate in sorted({r["rate"] for r in runs}):
        for case in ("comedilib", "library", "hdf5", "csv"):
            done = [r for r in runs if r["rate"] == rate and r["case"] == case and "error" not in r]
            failed = [r for r in runs if r["rate"] == rate and r["case"] == case and "error" in r]
            if failed:
                lines.append(f"{rate:>7} {case:9} {len(failed)} failed: {failed[0]['error']}")
            if not done:
                continue
            kept = statistics.median(r["scans"] / r["device_scans"] for r in done)
            if case == "comedilib":
                plain[rate] = kept
            ratio = f"{kept / plain[rate]:.3f}" if rate in plain else "-"
            cpu = statistics.median(r["cpu"] / (r["scans"] * CHANNELS) * 1e6 for r in done)
            busy = statistics.median(r["busy"] for r in done)
            firsts = [r["first_overrun_scan"] for r in done]
            overran = [f for f in firsts if f is not None]
            when = (f"{len(overran)} of {len(done)} overran, first after "
                    f"{statistics.median(overran) / rate:.2f} s" if overran else
                    f"none of {len(done)} overran")
            lines.append(f"{rate:>7} {case:9} kept {kept:.4f} ratio {ratio:>5}  {cpu:6.3f} s CPU "
                         f"per million samples, {busy:.2f} of the processor busy; {when}")
    return "\n".join(lines)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, cache, logs = sys.argv[1:4]
    arguments = sys.argv[4:] or ["10", "3", "1000000", "250000", "500000"]
    buffer_scans = int(arguments[2])
    run = guest.benchmark(HERE / "stream_bench.sh",
                          dict(BOARDTOOLS_BIN=binary, BENCH_ARGUMENTS=" ".join(arguments),
                               BENCH_CASES=os.environ.get("BENCH_CASES",
                                                          "comedilib library hdf5 csv")),
                          cache, logs, keep=[binary, HERE], legacy_minors=1, timeout=3000)
    if run is None:
        return 1
    text = run.text("bench.out")
    pathlib.Path(logs, "stream-bench.json").write_text(text)
    sys.stderr.write(run.text("bench.err"))
    runs = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
    for r in runs:
        print(json.dumps(r))
    print(f"8 channels, {arguments[0]} s each, {arguments[1]} rounds, buffer {buffer_scans} scans; "
          "medians:")
    print(summary(runs))
    return run.status("bench")


if __name__ == "__main__":
    sys.exit(main())
