"""What the build tells its user while it works, through `logging`: one line for each step that
takes more than a second. On a terminal the line is live (redrawn as the step goes on); otherwise
the step's start and end are plain lines."""

from __future__ import annotations

import logging
import sys
import time
from types import TracebackType
from typing import TextIO

log = logging.getLogger("package.py")

# A step that ends sooner is not worth a line.
WORTH_A_LINE = 1.0
# How often a live line is redrawn.
REDRAW = 0.1


class Handler(logging.Handler):
    """Writes each record as `package.py: message`; records marked live replace the line before
    on a terminal and are left out elsewhere."""

    def __init__(self, stream: TextIO) -> None:
        super().__init__()
        self.stream = stream
        self.terminal = stream.isatty()
        self.live = False

    def emit(self, record: logging.LogRecord) -> None:
        text = f"package.py: {record.getMessage()}"
        if getattr(record, "live", False):
            if self.terminal:
                self.stream.write("\r\x1b[K" + text)
                self.stream.flush()
                self.live = True
            return
        self.stream.write(("\r\x1b[K" if self.live else "") + text + "\n")
        self.stream.flush()
        self.live = False


def set_up() -> None:
    handler = Handler(sys.stderr)
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False


def say(message: str) -> None:
    log.info(message)


def clear_live_line() -> None:
    """Before the builder's last line: a live line drawn on the terminal is wiped."""
    for handler in log.handlers:
        if isinstance(handler, Handler) and handler.live:
            handler.stream.write("\r\x1b[K")
            handler.stream.flush()
            handler.live = False


def on_terminal() -> bool:
    return any(getattr(handler, "terminal", False) for handler in log.handlers)


def count(number: int, noun: str) -> str:
    """A number with its noun (a plural of s), as in "1 package", "2 packages"."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def amount(number: float, unit: str) -> str:
    """An amount of a step's work: bytes in MB, else a count of `unit` (a plural noun)."""
    if unit == "bytes":
        return f"{number / 1e6:.1f} MB"
    return count(int(number), unit.removesuffix("s"))


class Step:
    """One step of the build with a known amount of work (modules, packages, bytes, entries)."""

    def __init__(self, what: str, total: float, unit: str) -> None:
        self.what = what
        self.total = total
        self.unit = unit
        self.done = 0.0
        self.started = time.monotonic()
        self.drawn = self.started
        self.told = False

    def __enter__(self) -> Step:
        return self

    def advance(self, count: float = 1) -> None:
        self.reached(self.done + count)

    def reached(self, done: float) -> None:
        self.done = done
        now = time.monotonic()
        if now - self.started >= WORTH_A_LINE and now - self.drawn >= REDRAW:
            self.drawn = now
            if not self.told and not on_terminal():
                # No live line here: a plain one says that a long step has begun.
                log.info(f"{self.what}: {amount(self.total, self.unit)} ...")
                self.told = True
            log.info(f"{self.what}: {amount(self.done, self.unit)} of {amount(self.total, self.unit)}",
                     extra={"live": True})

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        elapsed = time.monotonic() - self.started
        if kind is None and elapsed >= WORTH_A_LINE:
            log.info(f"{self.what}: {amount(self.total, self.unit)} in {elapsed:.1f} s")
