# SPDX-License-Identifier: GPL-2.0-or-later
"""Run in the test machine by /usr/bin/python3 (numpy, h5py): holds an HDF5
recording of comedi_test's eight inputs against the driver's waveform and
prints what it found as JSON, for the host to judge (kernel_test.py).

comedi_test (drivers/comedi/drivers/comedi_test.c) computes each sample from
its time: with M = maxdata, o = M // 2, A = M * amplitude // span (uV), P the
period and T the scan period (us), scan k's phase is (p0 + k T) mod P for
every channel of the scan; channel 0 a sawtooth, channel 1 a square, the
others o. The same model as kernel_checks.cpp's ComediTestWave.

Each run of rows between two gaps is one stream from the device's clock, so
its rows must follow the wave scan after scan from one first phase p0, found
from the rows themselves as the kernel chose it; a row repeated, left out or
made up breaks the run.

Usage: stream_check.py FILE.h5 PERIOD_US [AMPLITUDE_UV]"""
import json
import sys

import h5py
import numpy

MAXDATA = 65535
SPAN_UV = 20_000_000  # the -10..10 V range
CHUNK = 250_000  # rows held against the wave at a time, for the guest's memory
FIRST_CHUNK = 30_000


def wave(channel, phase, period, amplitude):
    """comedi_test's raw value on channel at phase (an array of us)."""
    o = MAXDATA // 2
    a = MAXDATA * amplitude // SPAN_UV
    if channel == 1:
        return numpy.where(phase < period // 2, max(o - a, 0), min(o + a, MAXDATA))
    if channel >= 2:
        return numpy.full(phase.shape, o)
    x = phase * 2 * a // period + o
    return numpy.where(x < a, 0, numpy.minimum(x - a, MAXDATA))


def off(raw, first, phase, period, amplitude):
    """Whether each row of raw (rows x channels, from channel first) is more
    than one code from the wave at its phase."""
    bad = numpy.zeros(raw.shape[0], dtype=bool)
    for column in range(raw.shape[1]):
        expected = wave(first + column, phase, period, amplitude)
        bad |= numpy.abs(raw[:, column] - expected) > 1
    return bad


def run(codes, begin, end, first, scan_us, period, amplitude):
    """The first phases that agree with rows begin..end-1 and the rows that
    agree with none (the first of them, how many)."""
    # Every phase, narrowed by the run's first rows until few are left.
    phases = numpy.arange(period, dtype=numpy.int64)
    head = codes[begin:min(end, begin + 200)].astype(numpy.int64) + 32768
    for k, row in enumerate(head):
        phase = (phases + k * scan_us) % period
        keep = numpy.ones(phases.shape, dtype=bool)
        for column, value in enumerate(row):
            keep &= numpy.abs(value - wave(first + column, phase, period, amplitude)) <= 1
        phases = phases[keep]
        if phases.size == 0:
            return dict(rows=end - begin, phases=0, first_bad=begin + k, bad=end - begin - k)
    # Phases a few microseconds apart agree but near the wave's edges: each
    # phase left against every row of the run, a chunk at a time, until one
    # agrees with all (else the one that went furthest, for the report).
    best = None
    for p0 in phases:
        first_bad, bad = None, 0
        # A short first chunk: a wrong phase shows at the wave's first edge.
        for start in [begin] + list(range(begin + FIRST_CHUNK, end, CHUNK)):
            stop = min(end, start + (FIRST_CHUNK if start == begin else CHUNK))
            raw = codes[start:stop].astype(numpy.int64) + 32768
            k = numpy.arange(start - begin, stop - begin, dtype=numpy.int64)
            wrong = off(raw, first, (p0 + k * scan_us) % period, period, amplitude)
            if wrong.any():
                first_bad = start + int(numpy.argmax(wrong))
                bad = int(wrong.sum()) + end - stop
                break
        found = dict(rows=end - begin, phases=int(phases.size), p0=int(p0), first_bad=first_bad,
                     bad=bad)
        if first_bad is None:
            return found
        if best is None or first_bad > best["first_bad"]:
            best = found
    return best


def main():
    path, period = sys.argv[1], int(sys.argv[2])
    amplitude = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    with h5py.File(path, "r") as f:
        codes = f["/codes"]
        rate = float(codes.attrs["scans_per_second"])
        first = int(codes.attrs["first_channel"])
        gaps = [[int(v) for v in row] for row in f["/gaps"][()]] if "/gaps" in f else []
        reasons = [r.decode() if isinstance(r, bytes) else str(r)
                   for r in (f["/gap_reasons"][()] if "/gap_reasons" in f else [])]
        rows = int(codes.shape[0])
        scan_us = 1e6 / rate
        result = dict(rate=rate, first_channel=first, channels=int(codes.shape[1]), rows=rows,
                      start_time=str(codes.attrs["start_time"]), gaps=gaps, reasons=reasons,
                      scan_us=scan_us, runs=[])
        if scan_us != int(scan_us):
            result["error"] = "the scan period is no whole number of microseconds"
        else:
            # A gap at scan s after r rows of the runs before it: the row
            # where the next run starts is s less the scans lost before it.
            lost, bounds = 0, [0]
            for scan, count, _ in gaps:
                bounds.append(scan - lost)
                lost += count
            bounds.append(rows)
            data = codes[()]
            for begin, end in zip(bounds, bounds[1:]):
                result["runs"].append(run(data, begin, end, first, int(scan_us), period,
                                          amplitude) if end > begin else dict(rows=0))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
