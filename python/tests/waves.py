# SPDX-License-Identifier: LGPL-2.1-or-later
"""The simulated Halden board's A/D signals, as docs/simulated-boards.md
describes them, for checking a stream's samples."""
import math


def signal_at(signal, t_ns):
    """The simulated board's signal at t_ns nanoseconds of its clock
    (docs/simulated-boards.md)."""
    if isinstance(signal, int):
        return signal
    a, period_ns, o = signal["amplitude"], signal["period_ms"] * 1_000_000, signal["offset"]
    phase = (t_ns % period_ns) / period_ns
    if signal["wave"] == "sine":
        unit = math.sin(2 * math.pi * phase)
    elif signal["wave"] == "square":
        unit = 1 if phase < 0.5 else -1
    else:
        unit = 4 * phase if phase < 0.25 else 2 - 4 * phase if phase < 0.75 else 4 * phase - 4
    value = o + a * unit   # rounded half away from zero, as C's lround
    return max(-32768, min(32767, math.floor(value + 0.5) if value >= 0 else math.ceil(value - 0.5)))


def scans_at(signals, count, rate, first=0, start_ns=0):
    """Scans first..first+count-1 of a stream at rate scans a second: scan k
    is taken k periods of the device's timer (whole nanoseconds) after the
    stream's start."""
    period_ns = round(1e9 / rate)
    return [[signal_at(s, start_ns + (first + k) * period_ns) for s in signals]
            for k in range(count)]
