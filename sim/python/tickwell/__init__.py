"""tickwell: run firmware on the emulated tickwell board from Python.

    import tickwell
    board = tickwell.Board("build/tickwell.elf", rtc_time="12:34:56")
    match = board.run_until(r"RTC time is: (\\d+):(\\d+):(\\d+)", timeout="2s")
    print(match.group(0), "at", match.time, "s of board time")

The board is the one `tickwell-sim` runs (the same library, configured by
the same option parser), so a keyword means what its option means.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Iterable, Sequence

from ._tickwell import BoardError, NativeBoard

__all__ = ["Board", "BoardError", "ConsoleMatch", "ExpectationTimeout", "Stop", "I2cEvent", "parse_time"]

_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
_TIME = re.compile(r"(\d+(?:\.\d+)?)(ns|us|ms|s)?")


def parse_time(value: float | int | str) -> float:
    """Seconds of board time from a number of seconds or a text with its unit
    ("500ms", "2s", "40us"); a bare number is seconds."""
    if isinstance(value, bool):
        raise BoardError(f"a board time is a number of seconds or a text such as '500ms', not {value!r}")
    if isinstance(value, (int, float)):
        seconds = float(value)
    else:
        m = _TIME.fullmatch(str(value))
        if not m:
            raise BoardError(f"a board time is a number with a unit (ns, us, ms, s), not {value!r}")
        seconds = float(m.group(1)) * _UNITS[m.group(2) or "s"]
    if not seconds >= 0 or seconds > 1e9:
        raise BoardError(f"a board time is from 0 to 1e9 seconds, not {value!r}")
    return seconds


class ExpectationTimeout(AssertionError):
    """run_until's text did not come within its board time: the message
    names the pattern, the board time and the last console lines."""


@dataclass(frozen=True)
class ConsoleMatch:
    """A console match: the regular expression's match on the console text
    and the board time (in seconds) of the byte that completed it."""

    match: re.Match
    time: float

    def group(self, *args):
        return self.match.group(*args)

    def groups(self):
        return self.match.groups()


@dataclass(frozen=True)
class Stop:
    """Why a run ended: 'time', 'breakpoint', 'watchpoint', 'parked',
    'lockup', 'fault', 'halted'; the PC there, and the board time."""

    reason: str
    pc: int
    time: float
    detail: str = ""
    exception: int = 0
    watch_address: int | None = None
    watch_value: int | None = None


@dataclass(frozen=True)
class I2cEvent:
    """One event on the I2C bus: kind is 'start', 'repeated-start',
    'address', 'write', 'read' or 'stop'; time in seconds of board time."""

    kind: str
    time: float
    address: int | None = None
    read: bool | None = None
    byte: int | None = None
    ack: bool | None = None


def _args(image, rtc_time, rtc_halted, rtc, devices, faults, fast_forward, fast_stores, pins=()):
    args: list[str] = []
    if not rtc:
        args.append("--no-rtc")
    if rtc_time is not None:
        args += ["--rtc-time", str(rtc_time)]
    if rtc_halted:
        args.append("--rtc-halted")
    for d in devices:
        args += ["--device", str(d)]
    for f in faults:
        args += ["--fault", str(f)]
    for p in pins:
        args += ["--pin", str(p)]
    if not fast_forward:
        args.append("--no-fast-forward")
    if not fast_stores:
        args.append("--slow-stores")
    args.append(str(image))
    return args


class Board:
    """The emulated tickwell board with an image loaded and powered on.

    image: the ELF path. rtc_time: "HH:MM:SS" at power-up; rtc_halted; rtc=False
    leaves the clock chip off; devices: ["24c32@0x50", ...]; faults: texts of the
    --fault grammar ("absent@0x68:from=1s,to=2s"); pins: texts of --pin
    ("PA0=0@1.5s"). fast_forward / fast_stores: the speed-ups (they change
    nothing the firmware sees).
    """

    # Board time a run_until slice covers: the run ends at most this far past a match.
    SLICE = 0.001

    def __init__(self, image, *, rtc_time=None, rtc_halted=False, rtc=True, devices: Sequence[str] = (),
                 faults: Sequence[str] = (), fast_forward=True, fast_stores=True, pins: Sequence[str] = ()):
        self.image = str(image)
        self._native = NativeBoard(_args(image, rtc_time, rtc_halted, rtc, devices, faults, fast_forward,
                                         fast_stores, pins))
        self._hz = self._native.core_hz
        self._text = ""  # the console as decoded so far
        self._times: list[int] = []  # board cycle of each byte of _text
        self._seen = 0  # console bytes of the run taken into _text
        self._searched = 0  # where run_until looks from
        self._faults = [str(f) for f in faults]

    # --- time ---------------------------------------------------------
    @property
    def cycles(self) -> int:
        """Board time in core cycles (125 ns each at 8 MHz) since power-up."""
        return self._native.cycles

    @property
    def time(self) -> float:
        """Board time in seconds since power-up."""
        return self._native.cycles / self._hz

    def _to_cycles(self, duration) -> int:
        return max(1, round(parse_time(duration) * self._hz))

    def run_for(self, duration) -> Stop:
        """Runs `duration` of board time (seconds, or "500ms"), or until a
        breakpoint, a watchpoint or a stuck core ends it sooner."""
        r = self._native.run_for(self._to_cycles(duration))
        self._take_console()
        return Stop(r["reason"], r["pc"], self.time, r["detail"], r["exception"], r.get("watch_address"),
                    r.get("watch_value"))

    def run_until(self, pattern, timeout="10s") -> ConsoleMatch:
        """Runs until the console text after the last match (or power-up)
        matches `pattern` (a regular expression, str or compiled), looked at
        as its lines end; returns the match and its board time. Raises ExpectationTimeout after `timeout` of
        board time, and BoardError when the core stops for good first."""
        regex = re.compile(pattern) if not isinstance(pattern, re.Pattern) else pattern
        deadline = self.cycles + self._to_cycles(timeout)
        slice_cycles = max(1, round(self.SLICE * self._hz))
        while True:
            # Whole lines only: a line half sent could match what its end refutes.
            m = regex.search(self._text, self._searched, self._text.rfind("\n") + 1)
            if m and m.end() > m.start():
                self._searched = m.end()
                return ConsoleMatch(m, self._times[m.end() - 1] / self._hz)
            if self.cycles >= deadline:
                raise ExpectationTimeout(
                    f"console never matched {regex.pattern!r} within {parse_time(timeout):g} s of board time "
                    f"(now {self.time:.6f} s); last console lines:\n{self.last_lines()}")
            r = self._native.run_for(min(slice_cycles, deadline - self.cycles))
            self._take_console()
            if r["reason"] in ("parked", "lockup"):
                m = regex.search(self._text, self._searched)
                if m and m.end() > m.start():
                    self._searched = m.end()
                    return ConsoleMatch(m, self._times[m.end() - 1] / self._hz)
                raise BoardError(f"the core stopped ({r['detail']}) at {self.time:.6f} s before the console "
                                 f"matched {regex.pattern!r}; last console lines:\n{self.last_lines()}")
            if r["reason"] not in ("time",):
                raise BoardError(f"the run stopped at a {r['reason']} (pc 0x{r['pc']:08x}) before the console "
                                 f"matched {regex.pattern!r}")

    # --- the console --------------------------------------------------
    def _take_console(self):
        first, data, times = self._native.console_since(self._seen)
        if first > self._seen:  # older than the board keeps: only the recent bytes are there
            self._text, self._times, self._searched = "", [], 0
        self._text += data.decode("latin-1")
        self._times += times
        self._seen = first + len(data)

    @property
    def console(self) -> str:
        """The console text so far (the board keeps the most recent 64 Ki bytes)."""
        return self._text

    def console_lines(self) -> list[tuple[float, str]]:
        """Each finished console line ("\\r\\n" or "\\n" ended) with the board
        time of its last byte."""
        out = []
        start = 0
        for i, ch in enumerate(self._text):
            if ch == "\n":
                out.append((self._times[i] / self._hz, self._text[start:i].rstrip("\r")))
                start = i + 1
        return out

    def last_lines(self, count=10) -> str:
        lines = self._text.replace("\r", "").split("\n")
        return "\n".join(lines[-count:])

    def write_console(self, data: bytes, at=None, gap=0):
        """Sends `data` to the console's RX (USART2), framed at the baud rate
        the firmware set: the first byte at board time `at` (seconds or
        "1.5s" from power-up; now when None or passed), each next one `gap`
        after the one before at the soonest (0: right after it, one byte per
        frame). A byte arriving while the receiver is off is lost."""
        if isinstance(data, str):
            data = data.encode()
        start = self.cycles if at is None else round(parse_time(at) * self._hz)
        spacing = 0 if not gap else self._to_cycles(gap)
        self._native.write_console(bytes(data), start, spacing)

    # --- the I2C bus --------------------------------------------------
    @property
    def i2c_events(self) -> list[I2cEvent]:
        """Every bus event since power-up (the first million), as the master saw them."""
        return [I2cEvent(e["kind"], e["time"] / self._hz, e.get("address"), e.get("read"), e.get("byte"),
                         e.get("ack")) for e in self._native.i2c_events()]

    @property
    def i2c_trace(self) -> str:
        """The finished transactions as --trace-i2c prints them, a line each."""
        return self._native.i2c_trace()

    @property
    def diagnostics(self) -> str:
        """What the emulator reported (unmodelled accesses and the like)."""
        return self._native.diagnostics()

    # --- memory and registers -----------------------------------------
    def address(self, where) -> int:
        """An address, or the address of an ELF symbol by name."""
        return self._native.symbol(where) if isinstance(where, str) else int(where)

    def peek(self, where, size=4) -> bytes:
        """`size` bytes at an address or symbol; reading changes nothing, not
        even a peripheral register with read effects."""
        return self._native.peek(self.address(where), size)

    def peek_u32(self, where) -> int:
        return int.from_bytes(self.peek(where, 4), "little")

    def poke(self, where, value, size=4):
        """Writes bytes, or an int of `size` bytes, as the core would (a
        peripheral register write has its effects; flash is written directly)."""
        data = bytes(value) if isinstance(value, (bytes, bytearray)) else int(value).to_bytes(size, "little")
        self._native.poke(self.address(where), data)

    def reg(self, name: str) -> int:
        return self._native.reg(name)

    def set_reg(self, name: str, value: int):
        self._native.set_reg(name, value)

    @property
    def registers(self) -> dict[str, int]:
        return {n: self._native.reg(n) for n in self._native.reg_names()}

    # --- breakpoints, watchpoints, faults, reset -------------------------
    def add_breakpoint(self, where):
        self._native.add_breakpoint(self.address(where) & ~1)

    def remove_breakpoint(self, where):
        self._native.remove_breakpoint(self.address(where) & ~1)

    def add_watchpoint(self, where, size=4, kind="write"):
        self._native.add_watchpoint(self.address(where), size, kind)

    def remove_watchpoint(self, where, size=4, kind="write"):
        self._native.remove_watchpoint(self.address(where), size, kind)

    def fault(self, text: str):
        """Adds a fault of the --fault grammar to the board's plan."""
        self._native.add_fault(text)
        self._faults.append(text)

    @property
    def faults(self) -> list[str]:
        """The fault texts given to the board so far, in order."""
        return list(self._faults)

    # --- pins ----------------------------------------------------------
    def set_pin(self, pin: str, level, after=0):
        """Drives a pin ("PA0") from outside, as a button would: level 1 or 0,
        or None to let go; now, or `after` a board time from now ("10ms")."""
        if level is None:
            text = "z"
        elif isinstance(level, (bool, int)) and int(level) in (0, 1):
            text = str(int(level))
        else:
            raise BoardError(f"a pin's level is 0, 1 or None (let go), not {level!r}")
        later = 0 if after == 0 else self._to_cycles(after)
        self._native.drive_pin(pin, text, self.cycles + later)

    def pin(self, pin: str) -> int:
        """The level at the pin's input now (0 or 1): what IDR reads."""
        return self._native.pin_level(pin)

    def set_rtc_time(self, text: str):
        """Sets the clock chip's time ("HH:MM:SS") now, as a master's write would."""
        m = re.fullmatch(r"(\d{1,2}):(\d{1,2}):(\d{1,2})", text)
        if not m:
            raise BoardError(f"a clock time is HH:MM:SS, not {text!r}")
        self._native.set_rtc_time(int(m.group(1)), int(m.group(2)), int(m.group(3)))

    def reset(self):
        """The chip's reset (NRST): the core at its reset vector, RAM and the
        bus devices as they were."""
        self._native.reset()
