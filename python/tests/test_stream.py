# SPDX-License-Identifier: LGPL-2.1-or-later
"""Streams through the module on the simulated board's virtual clock: each
scan is the board's signals at its own time, blocks are scans x channels
filled in place, an overrun raises with the count the library gives.
Skipped, saying so, where the library has no stream."""
import numpy as np
import pytest

import harness
import zebud
from waves import scans_at

SINE = {"wave": "sine", "amplitude": 12000, "period_ms": 20, "offset": 100}
TRIANGLE = {"wave": "triangle", "amplitude": 8000, "period_ms": 8, "offset": -50}
SQUARE = {"wave": "square", "amplitude": 3000, "period_ms": 10, "offset": 7}
SIGNALS = [SINE, TRIANGLE, SQUARE, 1234]


def assert_waves(scans, first, rate, start_ns=0):
    want = np.array(scans_at(SIGNALS, len(scans), rate, first, start_ns))
    # a sine's last bit may round the other way in another order of sums
    off = np.abs(scans.astype(np.int64) - want)
    assert off.max() <= 1, (np.argwhere(off > 1)[:5], scans[:3], want[:3])
    assert (off[:, 1:] == 0).all()


@pytest.fixture
def daq(sim):
    sim.write([harness.daq_board(ad=SIGNALS + [0] * 12, ad_rate=1_000_000)])
    with zebud.open() as lib:
        if not lib.has_streams:
            pytest.skip("the library has no stream (no zebADStreamStart)")
        with lib.board("halden", 0x280) as board:
            try:
                board.stream(rate=1000, channels=(0, 0)).start().stop()
            except zebud.Unsupported:
                pytest.skip("the library has no stream (ZEB_ERR_UNSUPPORTED)")
            yield board


def test_blocks_are_the_waves_at_each_scans_time(daq):
    with daq.stream(rate=5000, channels=(0, 3), block=700) as s:
        assert s.rate == 5000.0
        blocks = [next(iter(s)) for _ in range(5)]
    assert all(b.dtype == np.int16 and b.ndim == 2 and b.shape[1] == 4 for b in blocks)
    scans = np.concatenate(blocks)
    assert len(scans) == 3500
    assert_waves(scans, 0, s.rate)


def test_readinto_fills_the_callers_array_in_place(daq):
    data = np.full((3000, 4), -7, np.int16)
    with daq.stream(rate=20000, channels=(0, 3)) as s:
        done = 0
        while done < len(data):
            done += s.readinto(data[done:])
    assert done == 3000
    assert_waves(data, 0, s.rate)
    with pytest.raises(ValueError):
        with daq.stream(rate=20000, channels=(0, 3)) as s:
            s.readinto(np.empty((10, 3), np.int16))   # a row of three for four channels


def test_the_rate_is_the_one_the_device_runs_at(daq, sim):
    # The board's timer counts whole nanoseconds: 30001 scans a second is a
    # period of 33331 ns, 30001.2 scans a second.
    with daq.stream(rate=30001, channels=(0, 0)) as s:
        assert s.rate == pytest.approx(1e9 / round(1e9 / 30001), rel=1e-12)
        scans = s.read(100)
    assert len(scans) == 100
    # the trace gives the rate the call wrote back
    start = [l.split() for l in sim.trace_lines() if l.startswith("zebADStreamStart")][-1]
    assert start[:3] + start[4:] == ["zebADStreamStart", "1", "0-0", "=", "0"]
    assert float(start[3]) == pytest.approx(s.rate, rel=1e-9) and s.rate != 30001


def test_an_overrun_raises_with_the_scans_lost(daq, sim):
    with daq.stream(rate=10000, channels=(0, 3), buffer=500) as s:
        assert s.buffer == 500
        first = s.read(100)
        daq.lib.sleep(200)              # 2000 scans on the virtual clock, the buffer 500
        given = [first]
        with pytest.raises(zebud.Overrun) as raised:
            for block in s:
                given.append(block)
        scans = np.concatenate(given)
        assert raised.value.status == 10
        assert raised.value.lost == s.lost
    # every scan before the loss was given, in order, none twice
    assert_waves(scans, 0, 10000.0)
    assert len(scans) == 100 + 500
    # the buffer was full 500 scans after the reader's 100th; 2000 more were due by then
    assert raised.value.lost == pytest.approx(100 + 2000 - len(scans), abs=1)


def test_a_rate_the_device_cannot_do_is_an_argument_error_with_its_reason(daq):
    with pytest.raises(zebud.Argument) as raised:
        daq.stream(rate=2_000_000, channels=(0, 15)).start()
    assert raised.value.status == 5 and raised.value.reason


def test_stream_info_says_the_board_can_stream(daq):
    info = daq.info
    assert info.streams
    assert info.stream_samples_per_second == 1_000_000
