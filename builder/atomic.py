"""Files written whole or not at all: each is written beside its place, as NAME.partial, and then
replaces what stood there in one rename, so that a reader, or a build that failed halfway, finds
the old file or the new one and never a part; a failure removes the partial file."""

from __future__ import annotations

import contextlib
import os
import subprocess
import tempfile
import threading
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


# Beside a tree that builds replace: the trees that it replaced, each in a directory of its own,
# removed by the next build while it runs.
DISCARDED = ".discarded"


def remove_discarded(path: str) -> None:
    """Starts removing the trees that earlier builds put aside from `path`, on a thread of its own
    (the interpreter waits for it before it exits): unlinking a package's 1,800 files took 0.5 to
    1.5 s, which the build's other work now covers. What it cannot remove, a later build tries
    again."""
    discarded = path + DISCARDED
    earlier: list[str] = []
    with contextlib.suppress(FileNotFoundError):
        earlier = [os.path.join(discarded, name) for name in os.listdir(discarded)]
    # By rm, in a process of its own: shutil.rmtree's work per entry would hold the interpreter's
    # lock that the build's own threads wait for.
    if earlier:
        threading.Thread(target=subprocess.run, args=(["rm", "-rf", "--", *earlier],),
                         kwargs={"stderr": subprocess.DEVNULL}, name="remove-discarded").start()


def replace_tree(new: str, path: str) -> None:
    """Puts the tree `new` in the place of `path`: what stood there goes aside first, as a
    directory cannot be renamed over one that holds files, so `path` is missing only between two
    renames. The old tree lies beside until the next build removes it."""
    if os.path.lexists(path):
        discarded = path + DISCARDED
        os.makedirs(discarded, exist_ok=True)
        os.replace(path, tempfile.mkdtemp(dir=discarded))
    os.replace(new, path)
