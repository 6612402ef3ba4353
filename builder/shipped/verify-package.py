"""Checks an installed package against its SBOM: every file and directory that the SBOM lists must
be there, each file with the SHA-256 that it gives, each with the mode that it gives, and no other
may be. Run it with the package's own interpreter:

    <package>/runtime/bin/python3 -I -B <package>/verify-package.py [--sbom FILE] [PACKAGE]

PACKAGE is by default the directory that holds this program; FILE is by default the SBOM inside
it. Whoever can change the package's files can change the SBOM among them, so a check that counts
names a copy kept elsewhere with --sbom (the one beside the tarball).

Each difference is one line on standard output, a word, a space and the path relative to the
package, sorted by path: "missing", "changed" (other contents, or another type: a link, a FIFO, a
device or a socket in place of a file, which is never read) or "extra", then "mode" when its mode
is not the listed one. Whatever the SBOM says, a file that carries file capabilities, which the
package never ships, is a line "capabilities", one with the set-user-ID or set-group-ID bit
"setuid" and one that any user may write "world-writable": on the package's loader or interpreter
they would pass to any program that anyone starts with it. Nothing else is printed while the
package is whole. With --sbom, the SBOM inside the package must hold the same document.

Exit status 0 when it is whole, 1 when anything differs, 2 when the SBOM cannot be read or is not
one of a package, or a file or directory of the package cannot be read (one line on standard error
each, naming it; the differences found are still printed).

The modes are SPDX annotations: each file's "mode 0644", and the document's own "directory 0755
./path" for each directory, the package's top one as ".".
"""

import sys

# Before any other import: the verifier's own imports must not write bytecode into the package
# that it checks (its start-up's imports are kept from it by -B).
sys.dont_write_bytecode = True

import hashlib
import json
import os
import re
import stat

# The SBOM's place inside the package.
SBOM = "sbom.spdx.json"
USAGE = "usage: verify-package.py [--sbom FILE] [PACKAGE]"
# A package's SBOM is a few MiB; a larger file is no SBOM of one.
LARGEST_SBOM = 256 << 20
MODE = re.compile(r"mode ([0-7]{4})")
DIRECTORY = re.compile(r"directory ([0-7]{4}) (.+)", re.DOTALL)
SHA256 = re.compile(r"[0-9a-f]{64}")
# Per path, in this order.
KINDS = (b"missing", b"extra", b"changed", b"mode", b"capabilities", b"setuid", b"world-writable")


class Failure(Exception):
    """One line on standard error, status 2."""


class Malformed(Exception):
    pass


def read_sbom(path, follow):
    """The bytes of the SBOM at `path`, a regular file: nothing else is opened, nor read."""
    try:
        status = os.stat(path, follow_symlinks=follow)
        if not stat.S_ISREG(status.st_mode):
            raise Failure(f"{path}: cannot be read: not a regular file")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW))
        try:
            # It may have been replaced since.
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise Failure(f"{path}: cannot be read: not a regular file")
            raw = read_all(fd, LARGEST_SBOM + 1)
        finally:
            os.close(fd)
    except OSError as error:
        raise Failure(f"{path}: cannot be read: {error.strerror}") from None
    if len(raw) > LARGEST_SBOM:
        raise Failure(f"{path}: cannot be read: larger than {LARGEST_SBOM >> 20} MiB")
    return raw


def read_all(fd, limit):
    chunks = []
    size = 0
    while size < limit:
        chunk = os.read(fd, min(1 << 20, limit - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def parse(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise Malformed("not UTF-8") from None
    except RecursionError:
        raise Malformed("nested too deeply") from None
    except ValueError as error:  # JSON's syntax, or a number too long to convert
        raise Malformed(str(error).splitlines()[0]) from None


def relative(name, where):
    """The listed name as a path relative to the package, normalised; never one outside it."""
    try:
        path = os.fsencode(name)
    except UnicodeEncodeError:
        raise Malformed(f"{where}: the name is no path") from None
    if b"\0" in path or path.startswith(b"/"):
        raise Malformed(f"{where}: {name!r} is no path inside the package")
    path = os.path.normpath(path)
    if path == b".." or path.startswith(b"../"):
        raise Malformed(f"{where}: {name!r} is no path inside the package")
    return path


def mode_of(entry, where):
    annotations = entry.get("annotations", [])
    if not isinstance(annotations, list):
        raise Malformed(f"{where}.annotations is not a list")
    comments = [annotation.get("comment") for annotation in annotations if isinstance(annotation, dict)]
    modes = [match.group(1) for comment in comments if isinstance(comment, str)
             for match in [MODE.fullmatch(comment)] if match]
    if len(modes) != 1:
        raise Malformed(f"{where} has {'no' if not modes else 'more than one'} mode annotation")
    return int(modes[0], 8)


def listing(document):
    """Each listed path: (b"file", its SHA-256, its mode) or (b"directory", None, its mode)."""
    if not isinstance(document, dict):
        raise Malformed("the document is not a JSON object")
    files = document.get("files")
    if not isinstance(files, list):
        raise Malformed('"files" is not a list')
    listed = {}
    for index, entry in enumerate(files):
        where = f"files[{index}]"
        if not isinstance(entry, dict):
            raise Malformed(f"{where} is not an object")
        name = entry.get("fileName")
        if not isinstance(name, str):
            raise Malformed(f"{where}.fileName is not a string")
        path = relative(name, where)
        if path == b".":
            raise Malformed(f"{where}: {name!r} names the package's directory")
        checksums = entry.get("checksums")
        if not isinstance(checksums, list) or not all(isinstance(checksum, dict) for checksum in checksums):
            raise Malformed(f"{where}.checksums is not a list of objects")
        sha256 = [checksum.get("checksumValue") for checksum in checksums if checksum.get("algorithm") == "SHA256"]
        if len(sha256) != 1 or not isinstance(sha256[0], str) or not SHA256.fullmatch(sha256[0]):
            raise Malformed(f"{where} has no single SHA256 checksum of 64 hex digits")
        if path in listed:
            raise Malformed(f"{where}: {name!r} is listed twice")
        listed[path] = (b"file", sha256[0], mode_of(entry, where))
    annotations = document.get("annotations")
    if not isinstance(annotations, list):
        raise Malformed('"annotations" is not a list')
    for index, annotation in enumerate(annotations):
        where = f"annotations[{index}]"
        if not isinstance(annotation, dict):
            raise Malformed(f"{where} is not an object")
        comment = annotation.get("comment")
        match = DIRECTORY.fullmatch(comment) if isinstance(comment, str) else None
        if match:
            path = relative(match.group(2), where)
            if path in listed:
                raise Malformed(f"{where}: {match.group(2)!r} is listed twice")
            listed[path] = (b"directory", None, int(match.group(1), 8))
    if b"." not in listed:
        raise Malformed("no directory annotation of the package's top directory")
    return listed


class Walk:
    """What is in the package, by relative path: (kind, mode, SHA-256 or None), kind b"file",
    b"directory" or b"other"; found without following a link or opening anything but regular
    files (those listed as files, for their digest) and directories."""

    def __init__(self, package, listed):
        self.package = os.fsencode(package)
        self.listed = listed
        self.present = {}
        self.unreadable = {}  # path: why

    def run(self):
        try:
            fd = os.open(self.package, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            raise Failure(f"{os.fsdecode(self.package)}: cannot be read: {error.strerror}") from None
        try:
            self.present[b"."] = (b"directory", stat.S_IMODE(os.fstat(fd).st_mode), None)
            self.directory(fd, b"")
        finally:
            os.close(fd)

    def directory(self, fd, prefix):
        try:
            names = sorted(os.fsencode(name) for name in os.listdir(fd))
        except OSError as error:
            self.unreadable[prefix.rstrip(b"/") or b"."] = error.strerror
            return
        for name in names:
            path = prefix + name
            try:
                status = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:  # gone since it was listed
                continue
            except OSError as error:
                self.unreadable[path] = error.strerror
                continue
            mode = stat.S_IMODE(status.st_mode)
            if stat.S_ISDIR(status.st_mode):
                self.present[path] = (b"directory", mode, None)
                self.subdirectory(fd, name, path)
            elif stat.S_ISREG(status.st_mode):
                self.present[path] = (b"file", mode, None)
                if self.listed.get(path, (None,))[0] == b"file":
                    self.file(fd, name, path)
            else:
                self.present[path] = (b"other", mode, None)

    def subdirectory(self, fd, name, path):
        try:
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                            dir_fd=fd)
        except OSError as error:
            self.unreadable[path] = error.strerror
            return
        try:
            self.directory(child, path + b"/")
        except RecursionError:
            self.unreadable[path] = "nested too deeply"
        finally:
            os.close(child)

    def file(self, fd, name, path):
        try:
            child = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
        except OSError as error:
            self.unreadable[path] = error.strerror
            return
        try:
            status = os.fstat(child)
            if not stat.S_ISREG(status.st_mode):  # replaced since its status was read
                self.present[path] = (b"other", stat.S_IMODE(status.st_mode), None)
                return
            sha256 = hashlib.sha256()
            for block in iter(lambda: os.read(child, 1 << 20), b""):
                sha256.update(block)
            self.present[path] = (b"file", stat.S_IMODE(status.st_mode), sha256.hexdigest())
        except OSError as error:
            self.unreadable[path] = error.strerror
        finally:
            os.close(child)

    def below_unreadable(self, path):
        while path not in (b"", b"."):
            path = os.path.dirname(path) or b"."
            if path in self.unreadable:
                return True
        return False


def has_capabilities(path):
    try:
        os.getxattr(path, "security.capability", follow_symlinks=False)
    except OSError:  # none, or a file system without such attributes
        return False
    return True


def differences(walk, listed):
    """(path, kind) for each difference; the SBOM inside the package is no file of the listing."""
    found = []
    sbom = os.fsencode(SBOM)
    for path in set(listed) | set(walk.present):
        present = walk.present.get(path)
        if path == sbom:
            pass  # against itself, or compared with the one given
        elif path not in listed:
            found.append((path, b"extra"))
        elif present is None:
            if path not in walk.unreadable and not walk.below_unreadable(path):
                found.append((path, b"missing"))
        else:
            kind, sha256, mode = listed[path]
            if present[0] != kind or (kind == b"file" and present[2] not in (None, sha256)):
                found.append((path, b"changed"))
            if present[0] == kind and present[1] != mode:
                found.append((path, b"mode"))
        if present is not None and present[0] != b"other":
            if present[0] == b"file" and has_capabilities(os.path.join(walk.package, path)):
                found.append((path, b"capabilities"))
            if present[1] & (stat.S_ISUID | stat.S_ISGID):
                found.append((path, b"setuid"))
            if present[1] & stat.S_IWOTH:
                found.append((path, b"world-writable"))
    return sorted(found, key=lambda item: (item[0], KINDS.index(item[1])))


def same_sbom(package, document):
    """Whether the package's own SBOM holds `document`; None when it is not there."""
    path = os.path.join(package, SBOM)
    try:
        raw = read_sbom(path, follow=False)
    except Failure:
        return None if not os.path.lexists(path) else False
    try:
        return parse(raw) == document
    except Malformed:
        return False


def arguments(argv):
    """(package, sbom or None), or None for --help."""
    package = sbom = None
    options = True
    rest = iter(argv)
    for argument in rest:
        if options and argument in ("-h", "--help"):
            return None
        if options and argument == "--":
            options = False
        elif options and argument == "--sbom":
            sbom = next(rest, None)
            if sbom is None:
                raise Failure(f"--sbom needs a file; {USAGE}")
        elif options and argument.startswith("--sbom="):
            sbom = argument.removeprefix("--sbom=")
        elif options and argument.startswith("-") and argument != "-":
            raise Failure(f"unknown option {argument}; {USAGE}")
        elif package is None:
            package = argument
        else:
            raise Failure(f"one package directory, not also {argument}; {USAGE}")
    return package or os.path.dirname(os.path.abspath(__file__)), sbom


def check(argv):
    parsed = arguments(argv)
    if parsed is None:
        sys.stdout.write(USAGE + "\n"
                         "Checks PACKAGE (by default this program's directory) against its SBOM, or against FILE.\n")
        return 0
    package, given = parsed
    sbom = given if given is not None else os.path.join(package, SBOM)
    try:
        document = parse(read_sbom(sbom, follow=given is not None))
        listed = listing(document)
    except Malformed as error:
        raise Failure(f"{sbom}: not a package's SBOM: {error}") from None
    walk = Walk(package, listed)
    walk.run()
    found = differences(walk, listed)
    if given is not None:
        same = same_sbom(package, document)
        if same is not True:
            found.append((os.fsencode(SBOM), b"missing" if same is None else b"changed"))
            found.sort(key=lambda item: (item[0], KINDS.index(item[1])))
    out = sys.stdout.buffer
    for path, kind in found:
        out.write(kind + b" " + path + b"\n")
    out.flush()
    for path, why in sorted(walk.unreadable.items()):
        sys.stderr.write(f"verify-package: {os.fsdecode(os.path.join(walk.package, path))}: cannot be read: {why}\n")
    if walk.unreadable:
        return 2
    return 1 if found else 0


def main():
    try:
        return check(sys.argv[1:])
    except Failure as failure:
        sys.stderr.write(f"verify-package: {failure}\n")
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("verify-package: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
