# SPDX-License-Identifier: LGPL-2.1-or-later
"""The zebud module on the simulated boards: what it gives equals what the
library's trace says it gave (and what the C programs read), its failures
carry the library's status and reason, its messages reach logging."""
import logging
import re
import threading
import time

import numpy as np
import pytest

import harness
import zebud

PATTERN = bytes((i * 37 + 11) & 0xFF for i in range(128))
CONSTANTS = [-32768, -1000, -1, 0, 1, 999, 16384, 32767]


def halden(**keys):
    """Channels 0..3 follow the D/A outputs, 4..7 are 0, 8..15 constants."""
    return harness.daq_board(ad=[{"da": k} for k in range(4)] + [0] * 4 + CONSTANTS,
                             dio_in="loopback", **keys)


def trace_values(lines, call):
    """The value column of every `call` line of a trace, as int."""
    out = []
    for line in lines:
        fields = line.split()
        if fields[0] == call:
            out.append(int(fields[-3] if "=" in fields else fields[-1], 16))
    return out


# --- opening the library: which build, which version ------------------------

@pytest.mark.parametrize("build, version, init_line", [
    (None, None, "zebInit 0x520 = 0"),          # Haldenview's build by default
    ("zebud", None, "zebInit 0x591 = 0"),
    ("zebud56", None, "zebInit 0x560 = 0"),
    ("libzebud56.so.1", None, "zebInit 0x560 = 0"),
    (None, 0x591, "zebInit 0x591 = 0"),          # a version picks its build
])
def test_open_loads_the_build_its_arguments_name(sim, build, version, init_line):
    sim.write([])
    with zebud.open(build, version) as lib:
        assert lib.version == int(init_line.split()[1], 16)
    assert sim.trace_lines() == [init_line, "zebFree = 0"]


def test_leaving_the_blocks_frees_the_board_then_the_library(sim):
    sim.write([halden()])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        assert daq.handle == 1
    lines = sim.trace_lines()
    assert lines[-2:] == ["zebFreeBoard 1 = 0", "zebFree = 0"]
    with pytest.raises(zebud.Handle):
        daq.scan()


# --- errors: the status, the call and the library's reason ------------------

@pytest.mark.parametrize("what, error, status", [
    ("another build's version code", zebud.Version, 1),
    ("no board at that base", zebud.NoBoard, 3),
    ("a channel the board lacks", zebud.Argument, 5),
    ("an EEPROM address beyond 127", zebud.Argument, 5),
    ("an EEPROM call on the data-acquisition board", zebud.Unsupported, 8),
    ("a failing conversion", zebud.IO, 7),
])
def test_a_failing_status_raises_the_class_named_after_it(sim, what, error, status):
    sim.write([halden(ad_fail_every=1), harness.analog_board(16, 0x360)])
    actions = {
        "another build's version code": lambda: zebud.open("zebud", 0x520),
        "no board at that base": lambda lib: lib.board("varnel", 0x200),
        "a channel the board lacks": lambda lib: lib.board("halden", 0x280).scan(0, 16),
        "an EEPROM address beyond 127":
            lambda lib: lib.board("kestrin", 0x360).eeprom_read(120, 9),
        "an EEPROM call on the data-acquisition board":
            lambda lib: lib._lib.get_eeprom(lib.board("halden", 0x280).handle, 0, 1),
        "a failing conversion": lambda lib: lib.board("halden", 0x280).scan(),
    }
    with pytest.raises(error) as raised:
        action = actions[what]
        if what.startswith("another"):
            action()
        else:
            with zebud.open() as lib:
                action(lib)
    assert raised.value.status == status
    assert isinstance(raised.value, zebud.Error)
    assert raised.value.call.startswith("zeb")
    assert f"= {status}" in sim.trace_lines()[-2 if what != "another build's version code" else -1]


def test_the_reason_is_the_library_message_and_it_reaches_logging(sim, caplog):
    missing = sim.dir / "missing.json"
    sim.environ["ZEBUD_SIM"] = str(missing)
    caplog.set_level(logging.WARNING, logger="zebud")
    harness.os.environ["ZEBUD_SIM"] = str(missing)
    with pytest.raises(zebud.Backend) as raised:
        zebud.open()
    assert raised.value.status == 6
    assert raised.value.call == "zebInit"
    assert str(missing) in raised.value.reason
    logged = [r for r in caplog.records if r.name == "zebud"]
    assert [r.getMessage() for r in logged] == [raised.value.reason]
    assert logged[0].levelno == logging.WARNING
    assert logged[0].threadName == threading.current_thread().name


def test_a_message_of_a_call_that_succeeds_reaches_logging_too(sim, caplog):
    # A boards file with another hard link is written in place, and the
    # first save of a run says so; the call itself succeeds.
    sim.write([halden()])
    harness.os.link(sim.file, sim.dir / "another-name.json")
    caplog.set_level(logging.WARNING, logger="zebud")
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        daq.dio_out(0x33)
        messages = [r.getMessage() for r in caplog.records if r.name == "zebud"]
        daq.dio_out(0x44)
    assert len(messages) == 1
    assert "written in place" in messages[0] and str(sim.file) in messages[0]
    assert [r.getMessage() for r in caplog.records if r.name == "zebud"] == messages
    assert sim.read()["boards"][0]["dio_out"] == 0x44


def test_messages_go_to_the_thread_whose_call_had_them(sim, caplog):
    sim.write([])
    caplog.set_level(logging.WARNING, logger="zebud")
    threads = {}

    def fail_open(name):
        harness.os.environ["ZEBUD_SIM"] = str(sim.dir / f"{name}.json")
        try:
            zebud.open()
        except zebud.Backend as error:
            threads[name] = error.reason

    # one after the other: ZEBUD_SIM is one process-wide setting
    for name in ("first", "second"):
        worker = threading.Thread(target=fail_open, args=(name,), name=name)
        worker.start()
        worker.join()
    records = [r for r in caplog.records if r.name == "zebud"]
    assert {r.threadName: r.getMessage() for r in records} == threads
    assert all(f"{r.threadName}.json" in r.getMessage() for r in records)


# --- the data-acquisition board ---------------------------------------------

def test_scan_gives_the_board_samples_as_int16(sim):
    sim.write([halden(da=[0, 1024, 2048, 4095])])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        samples = daq.scan(0, 15)
        part = daq.scan(9, 12)
    assert samples.dtype == np.int16 and samples.shape == (16,)
    expected = [(c - 2048) * 8 for c in (0, 1024, 2048, 4095)] + [0] * 4 + CONSTANTS
    assert samples.tolist() == expected
    assert part.tolist() == CONSTANTS[1:5]
    assert "zebADScan 1 0 15 = 0" in sim.trace_lines()
    assert "zebADScan 1 9 12 = 0" in sim.trace_lines()


def test_volts_scale_by_the_default_range_or_the_one_given(sim):
    sim.write([halden()])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        assert daq.info.ad_range is None          # the simulated board says no volts
        volts = daq.volts(8, 15)
        narrow = daq.volts(8, 15, ad_range=(-5.0, 5.0))
    codes = np.array(CONSTANTS, dtype=np.float64)
    assert volts.tolist() == pytest.approx((-10 + (codes + 32768) * 20 / 65536).tolist())
    assert narrow.tolist() == pytest.approx((-5 + (codes + 32768) * 10 / 65536).tolist())
    assert volts[0] == -10.0 and volts[-1] == pytest.approx(10 - 20 / 65536)


def test_da_write_sets_the_outputs_and_da_reads_back_what_was_written(sim):
    sim.write([halden()])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        assert daq.da == (None, None, None, None)
        daq.da_write([100, 200])
        daq.da_write({3: 5000})                  # held at the converter's end stop
        assert daq.da == (100, 200, None, 4095)
        assert daq.scan(0, 3).tolist() == [(100 - 2048) * 8, (200 - 2048) * 8, 0,
                                           (4095 - 2048) * 8]
        with pytest.raises(zebud.Argument):
            daq.da_write({4: 1})                 # the board has four channels
        assert daq.da == (100, 200, None, 4095)
        assert daq.da_volts(2048) == 0.0
    assert sim.read()["boards"][0]["da"] == [100, 200, 2048, 4095]
    assert "zebDAConvertScan 1 100 200 = 0" in sim.trace_lines()
    assert "zebDAConvertScan 1 5000 = 0" in sim.trace_lines()


def test_digital_ports_equal_the_trace(sim):
    sim.write([halden()])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        read = []
        for byte in (0x00, 0x5A, 0xFF):
            daq.dio_out(byte)
            read.append(daq.dio_in())
    assert read == [0x00, 0x5A, 0xFF]
    assert trace_values(sim.trace_lines(), "zebDIOInputByte") == read
    assert sim.read()["boards"][0]["dio_out"] == 0xFF


def test_info_is_the_board_shape(sim):
    sim.write([halden()])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        info = daq.info
    assert (info.ad_channels, info.da_channels, info.dio_ports) == (16, 4, 3)
    assert "zebGetBoardInfo 1 16 4 0x3 = 0" in sim.trace_lines()


def test_a_paced_scan_lets_other_threads_run(sim):
    # 16 samples at 40 samples a second: each scan waits 0.4 s in the library.
    sim.write([halden(ad_rate=40)])
    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        daq.scan()
        done = threading.Event()
        counted = [0]

        def count():
            while not done.is_set():
                counted[0] += 1

        counter = threading.Thread(target=count)
        counter.start()
        started = time.monotonic()
        before = counted[0]
        daq.scan()
        during = counted[0] - before
        waited = time.monotonic() - started
        # how fast the counter counts while this thread sleeps, lock released
        before = counted[0]
        time.sleep(0.2)
        free_rate = (counted[0] - before) / 0.2
        done.set()
        counter.join()
    assert waited > 0.3
    # Held through the call, the lock would let the counter run only a
    # switch interval (5 ms) of the 0.4 s; released, it runs most of it.
    assert during > 0.3 * free_rate * waited, (during, free_rate, waited)


# --- EEPROMs: the analog boards through the library, the serial board by ports

def test_analog_eeprom_equals_what_calview_reads(sim):
    sim.write([harness.analog_board(16, 0x360, eeprom=PATTERN)])
    result, calview_trace = sim.run_program("calview", "--board", "kestrin", "--base", "360",
                                            "--save", "k.cal")
    assert result.returncode == 0, result.stderr
    with zebud.open("zebud56") as lib, lib.board("kestrin", 0x360) as board:
        backup = board.eeprom_read()
    assert backup == PATTERN
    ours = [l for l in sim.trace_lines() if l.startswith("zebGetEEPROM")]
    assert ours == [l for l in calview_trace if l.startswith("zebGetEEPROM")]
    assert bytes(trace_values(ours, "zebGetEEPROM")) == PATTERN


def test_analog_eeprom_write_reads_back_and_names_a_byte_that_did_not_take(sim):
    sim.write([harness.analog_board(12, 0x380, eeprom_stuck=[70])])
    with zebud.open() as lib, lib.board("mobrey", 0x380) as board:
        board.eeprom_write(PATTERN[:64])
        assert board.eeprom_read(0, 64) == PATTERN[:64]
        with pytest.raises(zebud.VerifyError) as raised:
            board.eeprom_write(PATTERN[64:], start=64)
    assert (raised.value.address, raised.value.written, raised.value.read) == (70, PATTERN[70],
                                                                               0xFF)
    assert sim.read()["boards"][0]["eeprom"][:64] == list(PATTERN[:64])


def test_serial_eeprom_is_read_through_the_ports_as_portwise_reads_it(sim):
    eeprom = PATTERN[:32]
    sim.write([harness.serial_board(0x300, eeprom=eeprom)])
    result, portwise_trace = sim.run_program("portwise", "-d", "300")
    assert result.returncode == 0, result.stderr
    # portwise reads the protocol bytes first, then each port's two bytes.
    order = [16, 17] + [a for n in range(8) for a in (n, 8 + n)]
    with zebud.open("zebud") as lib, lib.board("talvo", 0x300) as serial:
        read = {address: serial.eeprom_read(address, 1)[0] for address in order}
        whole = serial.eeprom_read()
    assert read == {address: eeprom[address] for address in order}
    assert whole == eeprom
    ports = re.compile(r"zebInp|zebOutp|zebSleep")
    ours = [l for l in sim.trace_lines() if ports.match(l)]
    theirs = [l for l in portwise_trace if ports.match(l)]
    assert ours[:len(theirs)] == theirs


def test_serial_eeprom_write_waits_for_each_byte(sim):
    sim.write([harness.serial_board(0x300, eeprom_write_ms=5)])
    with zebud.open("zebud") as lib, lib.board("talvo", 0x300) as serial:
        serial.eeprom_write(PATTERN[:32])
        assert serial.eeprom_read() == PATTERN[:32]
    assert sim.read()["boards"][0]["eeprom"] == list(PATTERN[:32])
    # each write polls the busy bit every millisecond on the virtual clock
    assert sim.trace_lines().count("zebSleep 1") >= 32 * 5


@pytest.mark.parametrize("board", [
    harness.serial_board(0x300, answer_reads=3),     # a board that stops answering
    harness.serial_board(0x308),                     # nothing at 0x300: the bus reads 0xFF
])
def test_serial_eeprom_gives_up_on_a_board_that_stays_busy(sim, board):
    sim.write([board])
    with zebud.open("zebud") as lib, lib.board("talvo", 0x300) as serial:
        with pytest.raises(zebud.EEPROMTimeout):
            serial.eeprom_read()
    assert sim.trace_lines().count("zebSleep 100") == 20


def test_serial_raw_ports_and_registers(sim):
    sim.write([harness.serial_board(0x300)])
    with zebud.open("zebud") as lib, lib.board("talvo", 0x300) as serial:
        serial.set_register(0x08, 0x42)
        assert serial.register(0x08) == 0x42
        serial.outp(0, 0x09)
        serial.outp(1, 0x17)
        assert lib.inp(0x301) == 0x17
        assert serial.inp(2) == 0xFF                # a port the board does not drive
        with pytest.raises(ValueError):
            serial.inp(8)
    registers = sim.read()["boards"][0]["registers"]
    assert (registers[8], registers[9]) == (0x42, 0x17)
    assert "zebOutp 0x300 0x8" in sim.trace_lines()
