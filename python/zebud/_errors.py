# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library's failing statuses as exceptions, one class per status."""
from __future__ import annotations

from typing import Optional


class Error(Exception):
    """A zebud call that returned a failing status.

    status: the status (its low 8 bits), as zebud.h numbers them.
    call: the entry point that returned it, e.g. "zebInitBoard".
    reason: the library's message for that call ("" where it gave none);
    the message also went to the "zebud" logger.
    """

    status: int = -1

    def __init__(self, status: int, call: str = "", reason: str = "") -> None:
        self.status = status
        self.call = call
        self.reason = reason
        text = f"{call}: status {status} ({type(self).__name__})" if call else f"status {status}"
        super().__init__(f"{text}: {reason}" if reason else text)


class Version(Error):
    """1: zebInit with the version code of another build."""
    status = 1


class NotOpen(Error):
    """2: the library is not open."""
    status = 2


class NoBoard(Error):
    """3: no board of that type at that base address."""
    status = 3


class Handle(Error):
    """4: the board's handle is not open (freed, or the library closed)."""
    status = 4


class Argument(Error):
    """5: address, channel or port out of range; a rate or buffer the device cannot do."""
    status = 5


class Backend(Error):
    """6: the backend could not start or save (boards file, settings, comedilib)."""
    status = 6


class IO(Error):
    """7: the backend was refused a port access, or the device failed."""
    status = 7


class Unsupported(Error):
    """8: not available on this backend, this kind of board, or this build."""
    status = 8


class Busy(Error):
    """9: called from inside the library's message handler: nothing done."""
    status = 9


class Overrun(Error):
    """10: the stream's reader fell behind the device's buffer.

    lost: the scans lost, or None where the device cannot tell. The scans
    before the loss were all given; the stream is over."""
    status = 10

    def __init__(self, status: int, call: str = "", reason: str = "",
                 lost: Optional[int] = None) -> None:
        self.lost = lost
        told = "an unknown number of" if lost is None else str(lost)
        super().__init__(status, call, reason or f"{told} scans lost")


_BY_STATUS = {cls.status: cls for cls in
              (Version, NotOpen, NoBoard, Handle, Argument, Backend, IO, Unsupported, Busy,
               Overrun)}
_UNKNOWN_LOST = 2**64 - 1


def error_for_status(status: int, call: str, reason: str, lost: Optional[int] = None) -> Error:
    """The exception for a failing status; a status zebud.h does not name is a plain Error."""
    cls = _BY_STATUS.get(status, Error)
    if cls is Overrun:
        return Overrun(status, call, reason, None if lost in (None, _UNKNOWN_LOST) else lost)
    return cls(status, call, reason)


class EEPROMTimeout(TimeoutError):
    """The serial board stayed busy for about 2 s after an EEPROM command, as
    portwise(1) reports it: no board at that base address, or one that does not
    answer."""


class VerifyError(Exception):
    """An EEPROM byte read back differs from the byte written (a worn cell).

    address, written, read: where, and the two bytes."""

    def __init__(self, address: int, written: int, read: int) -> None:
        self.address = address
        self.written = written
        self.read = read
        super().__init__(f"EEPROM byte 0x{address:02x}: wrote 0x{written:02x}, "
                         f"reads back 0x{read:02x}")
