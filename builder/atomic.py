"""Files written whole or not at all: each is written beside its place, as NAME.partial, and then
replaces what stood there in one rename, so that a reader, or a build that failed halfway, finds
the old file or the new one and never a part; a failure removes the partial file."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import BinaryIO


@contextlib.contextmanager
def replacing(path: str, unique: bool = False) -> Iterator[BinaryIO]:
    """The file that replaces `path` once the block ends without a failure. `unique`: builds that
    may write the same path at once (through a shared cache) each write a partial file of their
    own."""
    partial = f"{path}.{os.getpid()}.partial" if unique else f"{path}.partial"
    try:
        with open(partial, "wb") as file:
            yield file
        os.replace(partial, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(partial)
        raise


def replace_with(path: str, contents: bytes, unique: bool = False) -> None:
    with replacing(path, unique) as file:
        file.write(contents)
