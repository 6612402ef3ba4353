"""The builder's one error: every failure, a failed tool's included, ends the build with one line."""

from __future__ import annotations

import subprocess
from typing import NoReturn


class BuildError(Exception):
    """A failure of the build, told in one line by the driver."""


def fail(message: str) -> NoReturn:
    raise BuildError(message)


def run_tool(*command: str) -> bytes:
    """The output of one of the machine's tools, which must succeed; a failure is one line naming
    the tool, its status and the last lines it wrote."""
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        last = done.stderr.decode(errors="replace").strip().splitlines()[-3:]
        said = f": {' / '.join(last)}" if last else " and wrote nothing"
        fail(f"{' '.join(command)} failed with status {done.returncode}{said}")
    return done.stdout
