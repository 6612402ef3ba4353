"""gzip for the tarball and the image's layers: a stream cut into pieces of a fixed size, each
compressed on its own as one gzip member (a reader takes the members as one stream), so that the
pieces compress in parallel and a piece whose bytes an earlier build compressed is taken from a
directory of them instead of compressed again.

The members' bytes depend only on the data, the level and the time: the header is written here,
not by the gzip module, and zlib's deflate of a level is the same on every machine that builds
the package (Debian 12's zlib and 13's give the same bytes).
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import os
import struct
import zlib
from collections.abc import Sequence

import atomic

# Measured on the package's 56 MB of tar (docs/performance.md): level 9 gives 19.57 MB in 7.9 s
# of one core, level 6 0.7 % more in 2.2 s, level 1 12 % more in 0.8 s. In pieces of 4 MiB on
# eight cores level 9 takes about a second, and the pieces cost 0.08 %: the smallest download
# and pull for the tarball and the layers alike, since a piece is compressed once and then kept.
LEVEL = 9
PIECE = 4 * 1024 * 1024
MEMORY_LEVEL = 8


def member(data: bytes, level: int, epoch: int) -> bytes:
    """One gzip member: no name, the epoch as its time, the extra flags of the level as gzip sets
    them, "unknown" as its system."""
    extra_flags = 2 if level == 9 else 4 if level == 1 else 0
    header = b"\x1f\x8b\x08\x00" + struct.pack("<I", epoch & 0xFFFFFFFF) + bytes([extra_flags, 255])
    # zlib's default memory level, as gzip's: level 9 with the largest (9) gives 0.4 % more here.
    deflate = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS, MEMORY_LEVEL, zlib.Z_DEFAULT_STRATEGY)
    body = deflate.compress(data) + deflate.flush()
    return header + body + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)


class Compressor:
    """Compresses streams into members, up to `jobs` at once, keeping each member in `kept` (a
    directory, made when missing) by the digest of its data; what a build did not use is removed
    at `close`, so the directory holds one build's members."""

    def __init__(self, kept: str, epoch: int, jobs: int, level: int = LEVEL) -> None:
        self.kept = kept
        self.epoch = epoch
        self.level = level
        self.jobs = max(1, jobs)
        self.used: set[str] = set()
        os.makedirs(kept, exist_ok=True)

    def _name(self, piece: bytes) -> str:
        # Whatever decides a member's bytes besides the data: a kept member made otherwise (another
        # zlib, another setting) is never taken for this one.
        key = hashlib.sha256(piece).hexdigest()
        return f"{key}-{self.level}-{MEMORY_LEVEL}-{self.epoch}-zlib{zlib.ZLIB_RUNTIME_VERSION}.gz"

    def _one(self, piece: bytes) -> bytes:
        path = os.path.join(self.kept, self._name(piece))
        try:
            with open(path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            pass
        compressed = member(piece, self.level, self.epoch)
        atomic.replace_with(path, compressed)
        return compressed

    def compress(self, streams: Sequence[bytes]) -> list[bytes]:
        """Each stream as its members, concatenated; the streams' pieces all in one pool."""
        pieces: list[tuple[int, bytes]] = []
        for index, stream in enumerate(streams):
            view = memoryview(stream)
            pieces += [(index, bytes(view[start:start + PIECE])) for start in range(0, len(stream), PIECE)]
            if not stream:
                pieces.append((index, b""))
        self.used.update(self._name(piece) for _, piece in pieces)
        # Equal pieces (one layer's bytes on two platforms, say) are compressed once: two threads
        # writing the same kept member would race for its partial file.
        distinct = list(dict.fromkeys(piece for _, piece in pieces))
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            members = dict(zip(distinct, pool.map(self._one, distinct)))
        out: list[list[bytes]] = [[] for _ in streams]
        for index, piece in pieces:
            out[index].append(members[piece])
        return [b"".join(parts) for parts in out]

    def close(self) -> None:
        for name in os.listdir(self.kept):
            if name not in self.used:
                os.unlink(os.path.join(self.kept, name))
