# SPDX-License-Identifier: GPL-2.0-or-later
"""Run in the test machine by /usr/bin/python3 (stream_bench.sh): the stream
benchmark's cases on comedi_test, each ROUNDS times interleaved, as one JSON
line per run on standard output. Not a test.

Each case streams the device's eight inputs at a rate for SECONDS:
- "comedilib": plain_command_reader, comedilib's command read and thrown away;
- "library": haldenrec_plain_reader, the library's stream read and thrown away;
- "hdf5", "csv": haldenrec recording the stream (CSV to /dev/null: the
  guest's memory holds no 10 s of CSV at these rates, so the formatting is
  measured, not a disk).
Measured around each: the wall time, the process's processor time (user and
system, from its rusage) and the share of the emulated processor busy over
the run (from /proc/stat: the kernel's comedi_test timer included).

Usage: stream_bench_guest.py BIN DEVICE SECONDS ROUNDS BUFFER_SCANS RATE...
BENCH_CASES in the environment: the cases to run (default: all four)."""
import json
import os
import re
import subprocess
import sys
import time

CHANNELS = 8


def busy_ticks():
    """(busy, total) jiffies of the machine so far."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def measure(argv, env, stdout=subprocess.PIPE):
    busy0, total0 = busy_ticks()
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)
    out, err = process.communicate()
    status = process.returncode
    wall = time.monotonic() - start
    busy1, total1 = busy_ticks()
    return out or "", err, status, wall, (busy1 - busy0) / max(1, total1 - total0)


def run_case(case, binary, device, rate, seconds, buffer_scans):
    env = dict(os.environ, ZEBUD_BACKEND="comedi", ZEBUD_COMEDI=device)
    stdout = subprocess.PIPE
    if case == "comedilib":
        argv = [f"{binary}/plain_command_reader", device, str(rate), str(CHANNELS), str(seconds),
                str(buffer_scans)]
    elif case == "library":
        argv = [f"{binary}/haldenrec_plain_reader", str(rate), str(CHANNELS - 1), str(seconds),
                str(buffer_scans)]
    else:
        record = "/tmp/bench.h5" if case == "hdf5" else "-"
        argv = [f"{binary}/haldenrec", "--rate", str(rate), "--channels", f"0-{CHANNELS - 1}",
                "--duration", str(seconds), "--buffer", str(buffer_scans), "--record", record]
        if case == "csv":
            stdout = subprocess.DEVNULL
    # The child's own processor time, from the difference in the children's
    # rusage this process has waited for.
    before = os.times()
    out, err, status, wall, busy = measure(argv, env, stdout)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    result = dict(case=case, rate=rate, seconds=seconds, status=status, wall=round(wall, 3),
                  cpu=round(cpu, 3), busy=round(busy, 3))
    if status != 0:
        result["error"] = err.strip()[-400:]
        return result
    if case in ("comedilib", "library"):
        found = json.loads(out)
        result.update(scans=found["scans"], overruns=found["overruns"],
                      first_overrun_scan=found["first_overrun_scan"],
                      device_scans=found["rate"] * found["seconds"])
    else:
        ended = re.search(r"ended by its time: (\d+) scans recorded, (\d+) gaps?", err)
        gaps = [int(g) for g in re.findall(r"haldenrec: gap at scan (\d+) ", err)]
        if ended is None:
            result["error"] = err.strip()[-400:]
            return result
        # haldenrec numbers its scans by the device's clock, lost ones too,
        # and ends at SECONDS of it.
        result.update(scans=int(ended.group(1)), overruns=int(ended.group(2)),
                      first_overrun_scan=gaps[0] if gaps else None,
                      device_scans=rate * seconds)
        if case == "hdf5":
            result["file_bytes"] = os.path.getsize("/tmp/bench.h5")
            os.unlink("/tmp/bench.h5")
    return result


def main():
    binary, device = sys.argv[1], sys.argv[2]
    seconds, rounds, buffer_scans = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rates = [int(r) for r in sys.argv[6:]]
    for round_ in range(rounds):
        for rate in rates:
            for case in os.environ.get("BENCH_CASES", "comedilib library hdf5 csv").split():
                result = run_case(case, binary, device, rate, seconds, buffer_scans)
                result["round"] = round_
                print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
