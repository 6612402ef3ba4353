"""Checks that every launcher source in a compilation database was compiled with the hardening
flags and optimised (without optimisation _FORTIFY_SOURCE does nothing). tools/check-hardening
runs it; the database is read with a JSON parser, since its paths are JSON strings.

    compile_flags.py DATABASE SOURCE_TREE "FLAG ..."
"""

from __future__ import annotations

import json
import shlex
import sys

OPTIMISATIONS = frozenset({"-O1", "-O2", "-O3", "-Os"})


def problems(entries: list[dict[str, object]], tree: str, wanted: list[str]) -> list[str]:
    prefix = tree.rstrip("/") + "/src/"
    found = []
    sources = 0
    for entry in entries:
        source = str(entry["file"])
        if not source.startswith(prefix):
            continue
        sources += 1
        command, arguments = entry.get("command"), entry.get("arguments")
        if isinstance(command, str):
            words = set(shlex.split(command))
        else:
            words = {str(word) for word in arguments} if isinstance(arguments, list) else set()
        found += [f"{source}: no {flag}" for flag in wanted if flag not in words]
        if not words & OPTIMISATIONS:
            found.append(f"{source}: not optimised, so _FORTIFY_SOURCE does nothing")
    if sources == 0:
        found.append("no launcher sources in the compilation database")
    return found


def main(arguments: list[str]) -> int:
    database, tree, wanted = arguments
    with open(database) as file:
        entries = json.load(file)
    found = problems(entries, tree, wanted.split())
    for problem in found:
        print(f"check-hardening: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
