# SPDX-License-Identifier: GPL-2.0-or-later
"""The zebud Python module's stream on the kernel's comedi_test driver, run
as root in the test machine (checks.sh) with ZEBUD_BACKEND=comedi: the eight
inputs at 250,000 scans a second for a few seconds through board.stream(),
as kernel_checks.cpp's
AStreamOfEightChannelsAt250000ScansASecondIsComediTestsWaveformSampleForSample
streams them through the C interface, against the same model of
comedi_test's waveform. It judges every sample itself (the samples are too
many to send) and prints what it found as one JSON object for the host
(kernel_test.py) to assert.
    KERNEL_LEGACY_DEVICE  the legacy minor the job attached comedi_test to;
                          reattached here with a period no multiple of the
                          scan period, and as the job had it afterwards.
"""
import json
import logging
import os
import subprocess
import sys
import time

import numpy as np

import zebud

RATE = 250000
SECONDS = 3
SCAN_US = 4  # 1e6 / RATE: the device's timer ticks in whole microseconds
# comedi_test's options as kernel_checks.cpp attaches it for its stream:
# amplitude 1 V (in uV) and a period of 99991 us, so that a lost run of
# scans cannot line up with the waveform again.
AMPLITUDE_UV = 1_000_000
PERIOD_US = 99991
JOB_OPTIONS = "1000000,100000"  # what checks.sh attached


def raw(channel, phase):
    """comedi_test's raw value of channel at phase (us into the period), as
    kernel_checks.cpp's ComediTestWave computes it (from
    drivers/comedi/drivers/comedi_test.c) on the -10..10 V range: channel 0 a
    sawtooth, channel 1 a square, the others mid-scale. phase: an int64 array."""
    maxdata, span_uv = 65535, 20_000_000
    o, a = maxdata // 2, maxdata * AMPLITUDE_UV // span_uv
    if channel == 1:
        return np.where(phase < PERIOD_US // 2, max(o - a, 0), min(o + a, maxdata))
    if channel >= 2:
        return np.full(phase.shape, o, np.int64)
    x = phase * 2 * a // PERIOD_US + o
    return np.where(x < a, 0, np.minimum(x - a, maxdata))


def agreeing(p0, samples, first):
    """A bool per scan of samples (scans first.. of the stream): whether every
    channel is within one code of the waveform at that scan's phase from
    first phase p0."""
    k = np.arange(first, first + len(samples), dtype=np.int64)
    phase = (p0 + k * SCAN_US) % PERIOD_US
    codes = samples.astype(np.int64) + 32768  # a 16-bit sample is the raw value less 32768
    ok = np.ones(len(samples), bool)
    for channel in range(samples.shape[1]):
        ok &= np.abs(codes[:, channel] - raw(channel, phase)) <= 1
    return ok


def phases_of(samples):
    """The first phases that agree with every scan, narrowed a chunk of scans
    at a time, and the first scan that matches no phase the scans before it
    do (None when some phase agrees with all)."""
    all_p0 = np.arange(PERIOD_US, dtype=np.int64)
    codes = samples[0].astype(np.int64) + 32768
    ok = np.ones(PERIOD_US, bool)
    for channel in range(samples.shape[1]):
        ok &= np.abs(codes[channel] - raw(channel, all_p0)) <= 1
    phases = list(all_p0[ok])
    first, chunk = 1, 4096
    while first < len(samples) and phases:
        block = samples[first:first + chunk]
        survivors, last_dead = [], first
        for p0 in phases:
            ok = agreeing(p0, block, first)
            if ok.all():
                survivors.append(p0)
            else:
                last_dead = max(last_dead, first + int(np.argmin(ok)))
        if not survivors:
            return [], last_dead
        phases, first, chunk = survivors, first + len(block), chunk * 4
    return [int(p) for p in phases], (None if phases else 0)


def attach(device, options):
    subprocess.run(["comedi_config", "-r", device], check=True)
    subprocess.run(["comedi_config", device, "comedi_test", options], check=True)


def main():
    legacy = os.environ["KERNEL_LEGACY_DEVICE"]
    os.environ["ZEBUD_COMEDI"] = legacy
    told = []
    handler = logging.Handler()
    handler.emit = lambda record: told.append(record.getMessage())
    logging.getLogger("zebud").addHandler(handler)
    attach(legacy, f"{AMPLITUDE_UV},{PERIOD_US}")
    found = {"asked": RATE, "seconds_asked": SECONDS, "overrun": None}
    data = np.empty((RATE * SECONDS, 8), np.int16)
    try:
        with zebud.open() as lib, lib.board("halden", 0x280) as daq:
            # A second's worth of the guest's hiccups, and more, as the C++ check.
            with daq.stream(rate=RATE, channels=(0, 7), buffer=1_000_000, timeout=2.0) as s:
                found["rate"] = s.rate
                begin = time.monotonic()
                done = 0
                try:
                    while done < len(data):
                        done += s.readinto(data[done:])
                    # What the device's clock has taken by now: the buffer
                    # drained until a millisecond passes with no scan (the
                    # driver fills it once a jiffy; a read may stop short at
                    # the end of the ring, so a short read is no end).
                    taken, rest = done, np.empty((65536, 8), np.int16)
                    s.timeout = 0.001
                    try:
                        while True:
                            taken += s.readinto(rest)
                    except TimeoutError:
                        pass
                    found["elapsed"] = time.monotonic() - begin
                    found["taken"] = taken
                except zebud.Overrun as overrun:
                    found["overrun"] = overrun.lost
                found["lost"] = s.lost
                found["checked"] = done
    finally:
        attach(legacy, JOB_OPTIONS)
    phases, unmatched = phases_of(data[:found["checked"]])
    found.update(phases=len(phases), first_phase=phases[0] if phases else None,
                 unmatched_scan=unmatched, told=told)
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
