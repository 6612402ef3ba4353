"""Checks an installed package against its SBOM: every file that the SBOM lists must be there with
the SHA-256 that it gives, and no other file may be. Run it with the package's own interpreter:

    <package>/runtime/bin/python3 -I <package>/verify-package.py

Each difference is one line on standard output, "missing", "changed" or "extra", a space and the
path relative to the package; nothing else is printed while the package is whole. A file that
carries file capabilities, which the package never ships, is a line "capabilities" and its path:
on the package's loader or interpreter they would pass to any program that anyone starts with it.
Exit status 0 when it is whole, 1 when anything differs, 2 when the SBOM cannot be read.
"""

import hashlib
import json
import os
import sys

SBOM = "sbom.spdx.json"


def digest(path):
    sha256 = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha256.update(block)
    return sha256.hexdigest()


def has_capabilities(path):
    try:
        os.getxattr(path, "security.capability", follow_symlinks=False)
    except OSError:  # none, or a file system without such attributes
        return False
    return True


def listed_files(package):
    with open(os.path.join(package, SBOM), "rb") as file:
        document = json.load(file)
    listed = {}
    for entry in document["files"]:
        name = os.fsencode(entry["fileName"])
        sha256 = next(c["checksumValue"] for c in entry["checksums"] if c["algorithm"] == "SHA256")
        listed[os.path.normpath(name)] = sha256
    return listed


def present_files(package):
    present = set()
    root = os.fsencode(package)
    for directory, subdirectories, names in os.walk(root):
        subdirectories.sort()
        for name in names:
            present.add(os.path.normpath(os.path.relpath(os.path.join(directory, name), root)))
    present.discard(os.fsencode(SBOM))
    return present


def differences(package):
    listed = listed_files(package)
    present = present_files(package)
    found = []
    for name in sorted(set(listed) | present):
        path = os.path.join(os.fsencode(package), name)
        if name not in present:
            found.append((b"missing", name))
        elif name not in listed:
            found.append((b"extra", name))
        elif os.path.islink(path) or digest(path) != listed[name]:
            found.append((b"changed", name))
        if name in present and has_capabilities(path):
            found.append((b"capabilities", name))
    return found


def main():
    package = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    try:
        found = differences(package)
    except (OSError, ValueError, KeyError, StopIteration) as error:
        sys.stderr.write(f"verify-package: {os.path.join(package, SBOM)}: cannot be read: {error}\n")
        return 2
    out = sys.stdout.buffer
    for kind, name in found:
        out.write(kind + b" " + name + b"\n")
    out.flush()
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
