# SPDX-License-Identifier: LGPL-2.1-or-later
"""the boards fitted in a PC, from Python, through the zebud library

SYNOPSIS
    import zebud

    with zebud.open() as lib, lib.board("halden", 0x280) as daq:
        volts = daq.volts()                 # the sixteen A/D channels, numpy float64
        codes = daq.scan(0, 15)             # the same as int16 codes
        daq.da_write([2048, 4095])          # D/A channels 0 and 1
        daq.dio_out(0x5a); daq.dio_in()

DESCRIPTION
    The zebud library (zebud(7)) reaches the Talvo serial board, the Varnel,
    Kestrin and Mobrey analog calibration boards and the Halden
    data-acquisition board; by default it simulates them. This module drives
    it from a script, with numpy arrays for samples.

    open(build=None, version=None) -> Library
        Loads one build of the library and opens it (zebInit). The three
        builds are the same library, each accepting only its own version
        code: "zebud" (libzebud.so.1, 0x591, as portwise), "zebud52"
        (libzebud52.so.1, 0x520, as Haldenview) and "zebud56"
        (libzebud56.so.1, 0x560, as calview). Without either argument the
        build is "zebud52", the data-acquisition panel's: a script mostly
        scans and streams the Halden board, and every build drives every
        board, so a serial or calibration board needs no other. Give
        build="zebud" or "zebud56" (or version=0x591 / 0x560) for a trace
        that matches portwise's or calview's. A version without a build picks
        the build that accepts it; a version another build accepts fails
        with zebud.Version, as zebInit does. build may also be a path to a
        library file. The library is a context manager: leaving the block
        frees it (zebFree) and every board still open.

    Library.board(kind, base) -> Board
        kind is "halden" (board type 19, a DAQBoard), "varnel" (15),
        "kestrin" (16), "mobrey" (12) (an AnalogBoard), or "talvo" (the
        serial board, a SerialBoard, reached by raw ports at base..base+7: it
        has no board type). A context manager: leaving it frees the board.

    Library.inp(port), Library.outp(port, value), Library.sleep(ms)
        Absolute I/O ports and the library's wait (zebInp(3)).

    DAQBoard (the Halden board)
        scan(low=0, high=None) -> int16 array of channels low..high (one scan);
        volts(low=0, high=None) -> float64 array, scaled by the board's A/D
        range (zebGetBoardInfo(3)), or -10..10 V where the board does not say
        it (the simulated board), as Haldenview(1) does;
        da_write(codes) sets D/A channels from a sequence (channels 0..n-1)
        or a {channel: code} mapping in one conversion; da is what this
        program last wrote to each channel (None: not written; the
        converter's 0..4095 applied), as the board cannot be read back;
        da_volts(c) the volts of code c on the D/A range (-5..5 V default);
        dio_out(byte), dio_in() -> int; info, a BoardInfo;
        stream(rate, channels=(low, high), buffer=0) -> Stream (see below).

    AnalogBoard (Varnel, Kestrin, Mobrey) and SerialBoard (Talvo)
        eeprom_read(start=0, count=None) -> bytes;
        eeprom_write(data, start=0, verify=True), each byte read back
        (VerifyError where it did not take). The analog boards keep 128
        bytes (zebGetEEPROM(3)); the serial board 32, reached as portwise(1)
        reaches them: a command on port base+4, its busy bit polled for
        about 2 s (EEPROMTimeout after that), the byte through base+5. The
        serial board also has inp(offset), outp(offset, value) for its
        eight ports and register(index) / set_register(index, value).

    Stream
        with daq.stream(rate=10000, channels=(4, 7)) as s:
            for block in s:          # int16, scans x channels
                ...
        s.rate is the rate the device really runs at (its timer rounds),
        s.buffer the device's buffer in scans. Each block is a fresh array
        the library filled in place; s.readinto(array) fills rows of an
        array of your own (scans x channels, int16, C order), so a long
        recording is copied once, from the device's buffer into it. A reader
        that falls behind gets every scan before the loss, then
        zebud.Overrun with .lost, the count of scans lost; the stream is
        then over. A TimeoutError where no scan came within timeout seconds.

ERRORS
    A failing status is raised as a subclass of zebud.Error named after the
    status in zebud.h: Version (1), NotOpen (2), NoBoard (3), Handle (4),
    Argument (5), Backend (6), IO (7), Unsupported (8), Busy (9),
    Overrun (10, with .lost). Each carries .status, .call (the entry point)
    and .reason, the library's message for that call ("" where it told
    none). Never a bare number.

MESSAGES
    The library's messages (a refused I/O port, a boards file that cannot be
    saved) go to the logger "zebud" of Python's logging, at WARNING, on the
    thread whose call had them, once that call has returned: the library's
    handler runs while it holds its own lock, so it only keeps the line.
    Without logging configured Python prints them on standard error.

THREADS
    Every call lets other Python threads run while it waits in the
    library (a paced scan, a stream read); the library runs one call at a
    time.

WHY PYBIND11
    The module is one C++ file built with pybind11 (Debian's pybind11-dev)
    beside the library, against zebud.h itself: the structure layouts are
    the compiler's, not typed again as ctypes or cffi's ABI mode would need,
    numpy arrays are filled in place through pybind11/numpy.h, and the
    interpreter's lock is released around each call with one line. cffi's
    API mode would give the first but not numpy without more glue.

ENVIRONMENT
    As the library's (zebud(7)): ZEBUD_BACKEND, ZEBUD_SIM, ZEBUD_TRACE, ...

EXAMPLES
    The sixteen channels of the data-acquisition board in volts:

        with zebud.open() as lib, lib.board("halden", 0x280) as daq:
            print(daq.volts(0, 15))

    Ten seconds of channels 4 to 7 into one array, saved:

        with zebud.open() as lib, lib.board("halden", 0x280) as daq:
            with daq.stream(rate=1000, channels=(4, 7)) as s:
                data = numpy.empty((round(10 * s.rate), 4), numpy.int16)
                done = 0
                while done < len(data):
                    done += s.readinto(data[done:])
            numpy.save("run.npy", data)

    A backup of a calibration board's EEPROM, compared:

        with zebud.open() as lib, lib.board("kestrin", 0x360) as board:
            backup = board.eeprom_read()
            pathlib.Path("kestrin.bin").write_bytes(backup)
            assert board.eeprom_read() == pathlib.Path("kestrin.bin").read_bytes()

SEE ALSO
    zebud(7), zebInit(3), zebADScan(3), zebGetBoardInfo(3), portwise(1),
    calview(1), Haldenview(1); /usr/share/doc/python3-zebud.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Iterator, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _zebud
from ._errors import (IO, Argument, Backend, Busy, EEPROMTimeout, Error, Handle, NoBoard,
                      NotOpen, Overrun, Unsupported, VerifyError, Version)

__all__ = ["open", "Library", "Board", "DAQBoard", "AnalogBoard", "SerialBoard", "Stream",
           "BoardInfo", "BUILDS", "KINDS", "Error", "Version", "NotOpen", "NoBoard", "Handle",
           "Argument", "Backend", "IO", "Unsupported", "Busy", "Overrun", "EEPROMTimeout",
           "VerifyError"]

#: build name -> (library file, the version code it accepts)
BUILDS = {
    "zebud": ("libzebud.so.1", _zebud.VERSION_PORTWISE),
    "zebud52": ("libzebud52.so.1", _zebud.VERSION_HALDEN),
    "zebud56": ("libzebud56.so.1", _zebud.VERSION_CALVIEW),
}
#: The build open() loads when not told: the data-acquisition panel's.
DEFAULT_BUILD = "zebud52"
#: board kind -> board-type code for zebInitBoard (None: the serial board, raw ports)
KINDS = {
    "talvo": None,
    "varnel": _zebud.BOARD_VARNEL,
    "kestrin": _zebud.BOARD_KESTRIN,
    "mobrey": _zebud.BOARD_MOBREY,
    "halden": _zebud.BOARD_HALDEN,
}

# Haldenview's built-in ranges, for a board that does not say its own.
DEFAULT_AD_RANGE = (-10.0, 10.0)
DEFAULT_DA_RANGE = (-5.0, 5.0)


def _build_for(build: Optional[str], version: Optional[int]) -> Tuple[str, str, int]:
    """(name, library file, version code) for open()'s arguments."""
    if build is None:
        named = [name for name, (_, code) in BUILDS.items() if code == version]
        build = named[0] if named else DEFAULT_BUILD
    if build in BUILDS:
        path, code = BUILDS[build]
    else:
        # "libzebud56.so", "libzebud56.so.1" or a path to a library file
        stem = os.path.basename(build).split(".so")[0]
        name = stem[3:] if stem.startswith("lib") else stem
        if "/" not in build and name not in BUILDS:
            raise ValueError(f"unknown build {build!r} (known: {', '.join(BUILDS)})")
        path = build if "/" in build else BUILDS[name][0]
        code = BUILDS[name][1] if name in BUILDS else version
        build = name
    if version is None:
        if code is None:
            raise ValueError(f"give the version code of {build!r}")
        version = code
    return build, path, version


def open(build: Optional[str] = None, version: Optional[int] = None) -> "Library":  # noqa: A001
    """Loads a build of the zebud library and opens it (zebInit).

    build: "zebud" (portwise's, 0x591), "zebud52" (Haldenview's, 0x520,
    the default) or "zebud56" (calview's, 0x560), or a library file.
    version: the code given to zebInit; by default the build's own.
    Raises zebud.Error (Version, Backend, ...) where zebInit fails, OSError
    where the build's file cannot be loaded."""
    name, path, code = _build_for(build, version)
    return Library(name, path, code)


class Library:
    """An open build of the zebud library; see help(zebud)."""

    def __init__(self, build: str, path: str, version: int) -> None:
        self.build = build
        self.path = path
        self.version = version
        self._lib = _zebud.Library(path, version)

    def close(self) -> None:
        """Frees the library and the boards still open (zebFree)."""
        self._lib.close()

    @property
    def closed(self) -> bool:
        return not self._lib.is_open

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zebud.Library {self.build} 0x{self.version:x} {state}>"

    def board(self, kind: str, base: int) -> "Board":
        """Opens the board of kind ("halden", "varnel", "kestrin", "mobrey",
        "talvo") at base address base. zebud.NoBoard where there is none."""
        if kind not in KINDS:
            raise ValueError(f"unknown board kind {kind!r} (known: {', '.join(KINDS)})")
        if kind == "talvo":
            return SerialBoard(self, base)
        if kind == "halden":
            return DAQBoard(self, kind, base)
        return AnalogBoard(self, kind, base)

    def inp(self, port: int) -> int:
        """Reads I/O port port (zebInp)."""
        return self._lib.inp(port)

    def outp(self, port: int, value: int) -> None:
        """Writes value to I/O port port (zebOutp)."""
        self._lib.outp(port, value)

    def sleep(self, milliseconds: int) -> None:
        """Waits, on the simulated boards' clock where it is virtual (zebSleep)."""
        self._lib.sleep(milliseconds)

    @property
    def has_streams(self) -> bool:
        """Whether this build has the stream functions at all."""
        return self._lib.streams


class Board:
    """A board opened by Library.board(); a context manager that frees it."""

    kind: str
    base: int

    def __init__(self, lib: Library, kind: str, base: int) -> None:
        self.lib = lib
        self.kind = kind
        self.base = base
        self.handle: Optional[int] = None
        code = KINDS[kind]
        if code is not None:
            self.handle = lib._lib.init_board(code, base)

    def close(self) -> None:
        """Frees the board (zebFreeBoard); a second close does nothing."""
        if self.handle is not None:
            handle, self.handle = self.handle, None
            if not self.lib.closed:
                self.lib._lib.free_board(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zebud.{type(self).__name__} {self.kind} 0x{self.base:x} handle {self.handle}>"

    def _handle(self) -> int:
        if self.handle is None:
            raise Handle(_zebud.ERR_HANDLE, "", "the board is closed")
        return self.handle


class AnalogBoard(Board):
    """A Varnel, Kestrin or Mobrey board: its 128-byte calibration EEPROM."""

    EEPROM_SIZE = 128

    def eeprom_read(self, start: int = 0, count: Optional[int] = None) -> bytes:
        """Bytes start..start+count-1 of the EEPROM (all 128 by default)."""
        count = self.EEPROM_SIZE - start if count is None else count
        return self.lib._lib.get_eeprom(self._handle(), start, count)

    def eeprom_write(self, data: bytes, start: int = 0, verify: bool = True) -> None:
        """Writes data from address start; with verify each byte is read back
        and VerifyError raised where one did not take (a worn cell)."""
        data = bytes(data)
        self.lib._lib.set_eeprom(self._handle(), start, data)
        if verify:
            _verify(data, start, self.eeprom_read(start, len(data)))


def _verify(written: bytes, start: int, read: bytes) -> None:
    for i, (w, r) in enumerate(zip(written, read)):
        if w != r:
            raise VerifyError(start + i, w, r)


class SerialBoard(Board):
    """The Talvo serial board: eight raw ports at base..base+7, its live
    registers and its 32-byte EEPROM, reached as portwise(1) does."""

    EEPROM_SIZE = 32
    _INDEX, _DATA, _COMMAND, _LATCH = 0, 1, 4, 5
    _BUSY = 0x80
    _WRITE = 0x80
    # The EEPROM needs milliseconds per byte: writes polled every 1 ms, reads
    # every 100 ms, both for about 2 s before the board counts as dead.
    _BUDGET_MS, _WRITE_POLL_MS, _READ_POLL_MS = 2000, 1, 100

    def __init__(self, lib: Library, base: int) -> None:
        super().__init__(lib, "talvo", base)

    def inp(self, offset: int) -> int:
        """Reads the board's port base+offset (0..7)."""
        return self.lib.inp(self._port(offset))

    def outp(self, offset: int, value: int) -> None:
        """Writes the board's port base+offset (0..7)."""
        self.lib.outp(self._port(offset), value)

    def register(self, index: int) -> int:
        """Live register index (index 0x80 reads register 0 back)."""
        self.outp(self._INDEX, index)
        return self.inp(self._DATA)

    def set_register(self, index: int, value: int) -> None:
        self.outp(self._INDEX, index)
        self.outp(self._DATA, value)

    def eeprom_read(self, start: int = 0, count: Optional[int] = None) -> bytes:
        """Bytes start..start+count-1 of the EEPROM (all 32 by default);
        EEPROMTimeout where the board stays busy."""
        count = self.EEPROM_SIZE - start if count is None else count
        self._addresses(start, count)
        out = bytearray()
        for address in range(start, start + count):
            self.outp(self._COMMAND, address)
            self._wait_idle(self._READ_POLL_MS, "read")
            out.append(self.inp(self._LATCH))
        return bytes(out)

    def eeprom_write(self, data: bytes, start: int = 0, verify: bool = True) -> None:
        """Writes data from address start, each byte waited for; with verify
        the bytes are read back (VerifyError where one did not take)."""
        data = bytes(data)
        self._addresses(start, len(data))
        for i, value in enumerate(data):
            self.outp(self._LATCH, value)
            self.outp(self._COMMAND, (start + i) | self._WRITE)
            self._wait_idle(self._WRITE_POLL_MS, "write")
        if verify:
            _verify(data, start, self.eeprom_read(start, len(data)))

    def _port(self, offset: int) -> int:
        if not 0 <= offset <= 7:
            raise ValueError("the serial board decodes offsets 0 to 7")
        return self.base + offset

    def _addresses(self, start: int, count: int) -> None:
        if start < 0 or count < 0 or start + count > self.EEPROM_SIZE:
            raise ValueError(f"the serial board's EEPROM has addresses 0 to {self.EEPROM_SIZE - 1}")

    def _wait_idle(self, step_ms: int, what: str) -> None:
        budget = self._BUDGET_MS
        while self.inp(self._COMMAND) & self._BUSY and budget:
            self.lib.sleep(step_ms)
            budget -= step_ms
        if not budget:
            raise EEPROMTimeout(f"EEPROM {what} at base 0x{self.base:x}: the board stayed busy "
                                "for 2 s (no board there, or one that does not answer)")


@dataclass(frozen=True)
class BoardInfo:
    """What a data-acquisition board has (zebGetBoardInfo(3)).

    ad_range and da_range are the board's volts, or None where it does not
    say them; stream_scans_per_second and stream_samples_per_second are 0
    where the board cannot stream."""
    ad_channels: int
    da_channels: int
    dio_ports: int
    ad_range: Optional[Tuple[float, float]]
    da_range: Optional[Tuple[float, float]]
    streams: bool
    stream_scans_per_second: float
    stream_samples_per_second: float


class DAQBoard(Board):
    """The Halden data-acquisition board; see help(zebud)."""

    def __init__(self, lib: Library, kind: str, base: int) -> None:
        super().__init__(lib, kind, base)
        self._da: list = [None] * 16
        self._info: Optional[BoardInfo] = None
        try:
            # As Haldenview: the first range, port 0 driving and port 1 reading.
            lib._lib.ad_set_settings(self.handle, bytes(16))
            try:
                lib._lib.dio_set_config(self.handle, 2)
            except Unsupported:
                # A device without digital lines (comedi_test) still scans
                # and streams; dio_out() and dio_in() say the lack themselves.
                pass
        except BaseException:
            self.close()
            raise

    @property
    def info(self) -> BoardInfo:
        """The board's shape and ranges, asked of the library once: they are
        fixed while the board is open (the module keeps the first A/D range)."""
        if self._info is None:
            self._info = self._board_info()
        return self._info

    def _board_info(self) -> BoardInfo:
        raw = self.lib._lib.board_info(self._handle())
        return BoardInfo(
            ad_channels=raw["ad_channels"], da_channels=raw["da_channels"],
            dio_ports=raw["dio_ports"],
            ad_range=((raw["ad_min"], raw["ad_max"])
                      if raw["flags"] & _zebud.INFO_AD_VOLTS else None),
            da_range=((raw["da_min"], raw["da_max"])
                      if raw["flags"] & _zebud.INFO_DA_VOLTS else None),
            streams=bool(raw["flags"] & _zebud.INFO_STREAMS),
            stream_scans_per_second=raw["stream_scans_per_second"],
            stream_samples_per_second=raw["stream_samples_per_second"])

    def scan(self, low: int = 0, high: Optional[int] = None) -> np.ndarray:
        """One scan of channels low..high (default: to the board's last), int16."""
        high = self._last_channel() if high is None else high
        if not 0 <= low <= high <= 255:
            raise ValueError("channels are low..high, 0 <= low <= high")
        samples = np.empty(high - low + 1, np.int16)
        self.lib._lib.ad_scan(self._handle(), low, high, samples)
        return samples

    def volts(self, low: int = 0, high: Optional[int] = None,
              ad_range: Optional[Tuple[float, float]] = None) -> np.ndarray:
        """One scan of channels low..high in volts: the board's A/D range,
        else ad_range, else -10..10 V."""
        return self.to_volts(self.scan(low, high), ad_range)

    def to_volts(self, samples: np.ndarray,
                 ad_range: Optional[Tuple[float, float]] = None) -> np.ndarray:
        """Samples (any int16 array, a stream's blocks too) in volts:
        low + (s + 32768) * (high - low) / 65536."""
        low, high = self.info.ad_range or ad_range or DEFAULT_AD_RANGE
        return low + (samples.astype(np.float64) + 32768.0) * ((high - low) / 65536.0)

    def da_write(self, codes: Union[Sequence[int], Mapping[int, int]]) -> None:
        """Sets D/A channels in one conversion: a sequence for channels
        0..n-1, or a {channel: code} mapping. Codes are 12-bit (0..4095);
        the converter holds others at its end stops."""
        mapping = dict(codes) if isinstance(codes, Mapping) else dict(enumerate(codes))
        mapping = {int(c): int(v) for c, v in mapping.items()}
        self.lib._lib.da_convert(self._handle(), mapping)
        for channel, code in mapping.items():
            self._da[channel] = min(max(code, 0), 4095)

    @property
    def da(self) -> Tuple[Optional[int], ...]:
        """The code this program last set on each D/A channel the board has
        (None: not set since the board was opened)."""
        return tuple(self._da[:self.info.da_channels])

    def da_volts(self, code: int, da_range: Optional[Tuple[float, float]] = None) -> float:
        """The volts of D/A code code: low + code * (high - low) / 4096."""
        low, high = self.info.da_range or da_range or DEFAULT_DA_RANGE
        return low + code * (high - low) / 4096.0

    def dio_out(self, value: int) -> None:
        """Writes the output byte (port 0)."""
        self.lib._lib.dio_output(self._handle(), 0, value)

    def dio_in(self) -> int:
        """Reads the input byte (port 1)."""
        return self.lib._lib.dio_input(self._handle(), 1)

    def stream(self, rate: float, channels: Tuple[int, int] = (0, 15), buffer: int = 0,
               block: Optional[int] = None, timeout: float = 1.0) -> "Stream":
        """A stream of channels low..high at rate scans a second, on the
        device's clock (zebADStreamStart(3)); buffer: the device's buffer in
        scans (0: its default); block: scans per iterated block (default
        about a tenth of a second); timeout: seconds to wait for a scan."""
        return Stream(self, rate, channels, buffer, block, timeout)

    def _last_channel(self) -> int:
        return max(self.info.ad_channels - 1, 0)


class Stream:
    """A running stream; see DAQBoard.stream() and help(zebud)."""

    def __init__(self, board: DAQBoard, rate: float, channels: Tuple[int, int], buffer: int,
                 block: Optional[int], timeout: float) -> None:
        low, high = channels
        if not 0 <= low <= high <= 255:
            raise ValueError("channels are (low, high), 0 <= low <= high")
        self.board = board
        self.channels = (low, high)
        self.width = high - low + 1
        self.asked = rate
        self.asked_buffer = buffer
        self.timeout = timeout
        self._block = block
        self.rate = math.nan
        self.buffer = 0
        self.running = False

    def start(self) -> "Stream":
        self.rate, self.buffer = self.board.lib._lib.stream_start(
            self.board._handle(), self.channels[0], self.channels[1], float(self.asked),
            self.asked_buffer)
        self.running = True
        if self._block is None:
            self._block = max(1, min(int(self.rate / 10), max(self.buffer // 2, 1)))
        return self

    def stop(self) -> None:
        if self.running:
            self.running = False
            if self.board.handle is not None and not self.board.lib.closed:
                self.board.lib._lib.stream_stop(self.board.handle)

    def __enter__(self) -> "Stream":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def readinto(self, out: np.ndarray) -> int:
        """Fills the first rows of out (scans x channels, int16, C order)
        with the scans there are, at least one: returns how many.
        TimeoutError where none came within the stream's timeout; Overrun
        once the reader fell behind."""
        if out.ndim != 2 or out.shape[1] != self.width or out.dtype != np.int16:
            raise ValueError(f"expected an int16 array of scans x {self.width} channels")
        if not out.flags.c_contiguous:
            raise ValueError("the array must be C-contiguous: the library writes it in place")
        if len(out) == 0:
            return 0
        read = self.board.lib._lib.stream_read(self.board._handle(), out,
                                               max(1, int(self.timeout * 1000)))
        if read == 0:
            raise TimeoutError(f"no scan within {self.timeout} s")
        return read

    def read(self, scans: Optional[int] = None) -> np.ndarray:
        """The next scans (up to scans, default a block) as a new array."""
        out = np.empty((scans or self._block or 1, self.width), np.int16)
        return out[:self.readinto(out)]

    def __iter__(self) -> Iterator[np.ndarray]:
        while True:
            yield self.read()

    @property
    def lost(self) -> Optional[int]:
        """Scans lost at an overrun (0 before any; None where the device cannot tell)."""
        lost = self.board.lib._lib.stream_lost(self.board._handle())
        return None if lost == 2**64 - 1 else lost
