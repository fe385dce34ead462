#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs haldenview_bench for the board alone and for the panel with the chart
(60 s span) and recording, at 100k, 250k, 500k and 1M samples/s, the two
interleaved round after round so that both see the same machine load, and
prints the medians as a Markdown table.

Usage: rate_table.py HALDENVIEW_BENCH [SECONDS] [ROUNDS]
"""
import re
import statistics
import subprocess
import sys

RATES = [100_000, 250_000, 500_000, 1_000_000]


def run(bench, seconds, *args):
    out = subprocess.run([bench, str(seconds), *args], capture_output=True, text=True,
                         check=True).stdout
    figures = {"passes": float(re.search(r"scan passes\s+(\d+) per second", out)[1]),
               "cpu": float(re.search(r"processor time\s+([\d.]+)%", out)[1])}
    if latency := re.search(r"  all\s+median\s+(\d+) us\s+p99\s+(\d+) us", out):
        figures["median"], figures["p99"] = float(latency[1]), float(latency[2])
    if frames := re.search(r"frames painted\s+([\d.]+) per second", out):
        figures["frames"] = float(frames[1])
    if memory := re.search(r"peak memory\s+(\d+) KiB", out):
        figures["memory"] = float(memory[1]) / 1024
    return figures


def main():
    bench = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    runs = {(rate, kind): [] for rate in RATES for kind in ("bare", "panel")}
    for round_ in range(rounds):
        for rate in RATES:
            runs[rate, "bare"].append(run(bench, seconds, "--bare", "--ad-rate", str(rate)))
            runs[rate, "panel"].append(run(bench, seconds, "--chart-record", "--ad-rate",
                                           str(rate)))
            print(f"round {round_ + 1}/{rounds}, {rate}: done", file=sys.stderr)

    def median(rate, kind, key):
        return statistics.median(r[key] for r in runs[rate, kind])

    print(f"Medians of {rounds} rounds of {seconds:g} s each\n")
    print("| ad_rate | nominal scans/s | board alone: scans/s (ratio, CPU) "
          "| panel + chart 60 s + recording: scans/s (ratio to the board alone) "
          "| input to driver write median / p99 | frames/s | peak memory |")
    print("|---|---|---|---|---|---|---|")
    for rate in RATES:
        nominal = rate / 16
        bare = median(rate, "bare", "passes")
        panel = median(rate, "panel", "passes")
        print(f"| {rate:,} | {nominal:,.0f} | {bare:,.0f} ({bare / nominal:.3f}, "
              f"{median(rate, 'bare', 'cpu'):.0f} %) | {panel:,.0f} ({panel / bare:.3f}) "
              f"| {median(rate, 'panel', 'median') / 1000:.2f} ms / "
              f"{median(rate, 'panel', 'p99') / 1000:.2f} ms "
              f"| {median(rate, 'panel', 'frames'):.0f} | {median(rate, 'panel', 'memory'):.0f} MiB |")


if __name__ == "__main__":
    main()
