# SPDX-License-Identifier: GPL-2.0-or-later
"""A benchmark, not a test: zebADScan over the comedi backend against a plain
comedilib loop running the same instruction list (comedi_bench), on the
kernel's comedi_test driver through Debian's libcomedi0, in the test machine
(guest.py). Prints what comedi_bench printed.

Usage: benchmark.py COMEDI_BENCH CACHE LOGS [comedi_bench arguments...]"""
import pathlib
import sys

import guest

HERE = pathlib.Path(__file__).resolve().parent


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    bench, cache, logs = sys.argv[1:4]
    run = guest.benchmark(HERE / "bench.sh",
                          dict(COMEDI_BENCH=bench, BENCH_ARGUMENTS=" ".join(sys.argv[4:])),
                          cache, logs, keep=[bench, HERE])
    if run is None:
        return 1
    sys.stdout.write(run.text("bench.out"))
    sys.stderr.write(run.text("bench.err"))
    print("Under QEMU's emulation (TCG) every instruction and system call takes many times "
          "its time on the machine itself, the plain loop's and the backend's alike: the "
          "ratio is the figure to read, not the scans per second.")
    return run.status("bench")


if __name__ == "__main__":
    sys.exit(main())
