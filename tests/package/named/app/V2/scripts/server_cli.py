"""The application of the named-library tests: Debian's python3-magic, which loads libmagic by
name through ctypes, with a report of what the process mapped.

    server_cli.py check PDF    identifies PDF with python-magic, prints a "name: value" line for
                               each check and for each object mapped, and exits 0
"""

import ctypes
import ctypes.util
import os
import sys


def magic_checks(path):
    import magic

    with open(path, "rb") as file:
        content = file.read()
    # Where the library reads its database from, as it answers itself.
    getpath = magic.libmagic.magic_getpath
    getpath.restype = ctypes.c_char_p
    getpath.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return {
        "mime": magic.from_buffer(content, mime=True),
        "description": magic.from_buffer(content),
        "library": magic.loader.find_library("magic"),
        "version": magic.version(),
        "database": getpath(None, 0).decode(),
    }


def mapped_files():
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                found.add(fields[5].strip())
    return sorted(found)


def main(arguments):
    if len(arguments) != 2 or arguments[0] != "check":
        print("usage: server_cli.py check PDF", file=sys.stderr)
        return 2
    for name, value in magic_checks(arguments[1]).items():
        print(f"magic.{name}: {value}")
    print(f"find_library.c: {ctypes.util.find_library('c')}")
    print(f"exe: {os.readlink('/proc/self/exe')}")
    for path in mapped_files():
        print(f"mapped: {path}")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
