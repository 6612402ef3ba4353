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

It checks a release directory too, with any Python 3.9 or later, before anything of the package runs:

    python3 -I -B verify-package.py --release DIR --allowed-signers FILE [--namespace NAMESPACE]

DIR holds SHA256SUMS, its signature SHA256SUMS.sig (`ssh-keygen -Y sign`) and the provenance
NAME-VERSION.intoto.jsonl; FILE lists the keys trusted to sign, as `ssh-keygen -Y verify` reads it
(principals, options such as namespaces="..." and valid-before="YYYYMMDD", the key). The signature
must be made by a key of FILE that is valid now, for NAMESPACE (by default the package's name, as the
provenance gives it, with "-release"); every file that SHA256SUMS lists must have its digest; the
provenance's envelope must be signed by the same key, and its subjects must be the listed files
and the image manifests inside the listed image archives. A key listed twice, once with a
valid-before in the past, signs as long as another of its lines is valid: a key is rotated by
listing the new one and giving the old one its valid-before.

Nothing is printed when the release is whole. A refusal is one line on standard error with its own
exit status: 3 the key is not listed (for that namespace), 4 the key's lines have all expired (or
are not valid yet), 5 the signature is made for another namespace, 6 the signature does not
match SHA256SUMS, 7 a listed file is missing or has another digest, 8 the provenance is not signed
by the key or does not name the listed files as its subjects; 2 when a file of the release
cannot be read or is not of its kind.
"""

import sys

# Before any other import: the verifier's own imports must not write bytecode into the package
# that it checks (its start-up's imports are kept from it by -B).
sys.dont_write_bytecode = True

import base64
import calendar
import hashlib
import json
import os
import re
import stat
import tarfile
import time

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


RELEASE_USAGE = "usage: verify-package.py --release DIR --allowed-signers FILE [--namespace NAMESPACE]"
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = SUMS + ".sig"
PROVENANCE_SUFFIX = ".intoto.jsonl"
# The envelope as an OCI artifact beside an image archive; it holds the provenance, so it is none
# of its subjects.
PROVENANCE_ARCHIVE_SUFFIX = ".provenance.oci.tar"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
# A release's refusals, each with its status and the form of its line.
UNKNOWN_KEY = 3
EXPIRED_KEY = 4
WRONG_NAMESPACE = 5
BAD_SIGNATURE = 6
CHANGED_FILE = 7
BAD_PROVENANCE = 8
REFUSALS = {
    UNKNOWN_KEY: "{signature}: signed by {key}, which {signers} does not list for {namespace}",
    EXPIRED_KEY: "{signature}: signed by {key}, which {signers} lists only {when}",
    WRONG_NAMESPACE: "{signature}: signed for the namespace {found}, not {namespace}",
    BAD_SIGNATURE: "{signature}: the signature by {key} does not match {sums}",
    CHANGED_FILE: "{path}: {what} than {sums} lists",
    BAD_PROVENANCE: "{path}: {what}",
}


class Refused(Exception):
    """One line on standard error, with the status of its kind."""

    def __init__(self, status, **fields):
        super().__init__(REFUSALS[status].format(**fields))
        self.status = status


# Ed25519 (RFC 8032), its verification alone: the release is checked with nothing but Python's own
# modules, which have no Ed25519 of their own. Points are in extended coordinates (X, Y, Z, T).
ED_P = 2**255 - 19
ED_L = 2**252 + 27742317777372353535851937790883648493
ED_D = -121665 * pow(121666, ED_P - 2, ED_P) % ED_P
ED_I = pow(2, (ED_P - 1) // 4, ED_P)


def ed_add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % ED_P
    b = (p[1] + p[0]) * (q[1] + q[0]) % ED_P
    c = 2 * p[3] * q[3] * ED_D % ED_P
    d = 2 * p[2] * q[2] % ED_P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % ED_P, g * h % ED_P, f * g % ED_P, e * h % ED_P)


def ed_multiply(scalar, point):
    result = (0, 1, 1, 0)
    while scalar:
        if scalar & 1:
            result = ed_add(result, point)
        point = ed_add(point, point)
        scalar >>= 1
    return result


def ed_same(p, q):
    return (p[0] * q[2] - q[0] * p[2]) % ED_P == 0 and (p[1] * q[2] - q[1] * p[2]) % ED_P == 0


def ed_x(y, sign):
    if y >= ED_P:
        return None
    square = (y * y - 1) * pow(ED_D * y * y + 1, ED_P - 2, ED_P) % ED_P
    if square == 0:
        return None if sign else 0
    x = pow(square, (ED_P + 3) // 8, ED_P)
    if (x * x - square) % ED_P:
        x = x * ED_I % ED_P
    if (x * x - square) % ED_P:
        return None
    return ED_P - x if (x & 1) != sign else x


def ed_point(encoded):
    y = int.from_bytes(encoded, "little")
    sign, y = y >> 255, y & ((1 << 255) - 1)
    x = ed_x(y, sign)
    return None if x is None else (x, y, 1, x * y % ED_P)


ED_BASE = ed_point((4 * pow(5, ED_P - 2, ED_P) % ED_P).to_bytes(32, "little"))


def ed25519_verify(public, message, signature):
    if len(public) != 32 or len(signature) != 64:
        return False
    key, r = ed_point(public), ed_point(signature[:32])
    s = int.from_bytes(signature[32:], "little")
    if key is None or r is None or s >= ED_L:
        return False
    h = int.from_bytes(hashlib.sha512(signature[:32] + public + message).digest(), "little") % ED_L
    return ed_same(ed_multiply(s, ED_BASE), ed_add(r, ed_multiply(h, key)))


class Reader:
    """SSH's wire form: strings of a 32-bit length and their bytes."""

    def __init__(self, data, where):
        self.data, self.where, self.at = data, where, 0

    def take(self, size):
        if self.at + size > len(self.data):
            raise Failure(f"{self.where}: cannot be read: cut short")
        piece = self.data[self.at:self.at + size]
        self.at += size
        return piece

    def string(self):
        return self.take(int.from_bytes(self.take(4), "big"))


def ssh_string(data):
    return len(data).to_bytes(4, "big") + data


def ed25519_key(blob, where):
    """The 32 bytes of an ssh-ed25519 public key's wire form; None for a key of another type."""
    reader = Reader(blob, where)
    if reader.string() != b"ssh-ed25519":
        return None
    key = reader.string()
    return key if len(key) == 32 else None


def fingerprint(blob):
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


class SshSignature:
    """An armoured signature of `ssh-keygen -Y sign`: its key, namespace, hash and signature."""

    BEGIN = b"-----BEGIN SSH SIGNATURE-----"
    END = b"-----END SSH SIGNATURE-----"

    def __init__(self, raw, where):
        lines = raw.strip().splitlines()
        if len(lines) < 3 or lines[0].strip() != self.BEGIN or lines[-1].strip() != self.END:
            raise Failure(f"{where}: cannot be read: not an SSH signature")
        try:
            blob = base64.b64decode(b"".join(line.strip() for line in lines[1:-1]), validate=True)
        except ValueError:
            raise Failure(f"{where}: cannot be read: not an SSH signature") from None
        reader = Reader(blob, where)
        if reader.take(6) != b"SSHSIG" or int.from_bytes(reader.take(4), "big") != 1:
            raise Failure(f"{where}: cannot be read: not an SSH signature of version 1")
        self.key_blob = reader.string()
        self.namespace = reader.string()
        self.reserved = reader.string()
        self.hash = reader.string()
        signature = Reader(reader.string(), where)
        self.algorithm = signature.string()
        self.signature = signature.string()
        self.key = ed25519_key(self.key_blob, where)

    def matches(self, message):
        hashes = {b"sha256": hashlib.sha256, b"sha512": hashlib.sha512}
        if self.key is None or self.algorithm != b"ssh-ed25519" or self.hash not in hashes:
            return False
        signed = (b"SSHSIG" + ssh_string(self.namespace) + ssh_string(self.reserved) + ssh_string(self.hash)
                  + ssh_string(hashes[self.hash](message).digest()))
        return ed25519_verify(self.key, signed, self.signature)


def signer_fields(line):
    """A line of allowed_signers as its fields, a double-quoted part kept within one."""
    fields, field, quoted = [], "", False
    for character in line:
        if character == '"':
            quoted = not quoted
            field += character
        elif character in " \t" and not quoted:
            if field:
                fields.append(field)
            field = ""
        else:
            field += character
    if field:
        fields.append(field)
    return fields


def signer_options(text):
    options, option, quoted = {}, "", False
    for character in text + ",":
        if character == '"':
            quoted = not quoted
        elif character == "," and not quoted:
            name, _, value = option.partition("=")
            options[name.lower()] = value
            option = ""
        else:
            option += character
    return options


SIGNER_TIME = re.compile(r"([0-9]{8})([0-9]{4}([0-9]{2})?)?(Z?)")


def signer_time(value, where):
    """valid-after's and valid-before's YYYYMMDD[HHMM[SS]][Z], a local time without the Z."""
    match = SIGNER_TIME.fullmatch(value)
    if not match:
        raise Failure(f"{where}: cannot be read: {value!r} is no time of the form YYYYMMDD[HHMM[SS]][Z]")
    digits = (match.group(1) + (match.group(2) or "0000")).ljust(14, "0")
    fields = (int(digits[0:4]), int(digits[4:6]), int(digits[6:8]), int(digits[8:10]), int(digits[10:12]),
              int(digits[12:14]), 0, 0, -1)
    return calendar.timegm(fields) if match.group(4) else time.mktime(fields)


def allowed_signers(path):
    """(key blob, namespaces or None, valid-after or None, valid-before or None) for each line."""
    raw = read_sbom(path, follow=True)
    entries = []
    for number, line in enumerate(raw.decode("utf-8", "replace").splitlines(), 1):
        fields = signer_fields(line.strip())
        if not fields or fields[0].startswith("#"):
            continue
        where = f"{path}:{number}"
        options = {}
        if len(fields) > 2 and not fields[1].startswith(("ssh-", "ecdsa-", "sk-")):
            options = signer_options(fields[1])
            fields = fields[:1] + fields[2:]
        if len(fields) < 3:
            raise Failure(f"{where}: cannot be read: not a line of allowed signers")
        try:
            blob = base64.b64decode(fields[2], validate=True)
        except ValueError:
            raise Failure(f"{where}: cannot be read: the key is not base64") from None
        if "cert-authority" in options:
            continue  # it trusts certificates that it signed, never a plain signature of its own
        namespaces = options.get("namespaces")
        entries.append((blob, namespaces.split(",") if namespaces is not None else None,
                        signer_time(options["valid-after"], where) if "valid-after" in options else None,
                        signer_time(options["valid-before"], where) if "valid-before" in options else None))
    return entries


def namespace_allowed(patterns, namespace):
    import fnmatch
    return patterns is None or any(fnmatch.fnmatchcase(namespace, pattern) for pattern in patterns)


def check_signer(signature, entries, namespace, fields):
    """Refused unless a line lists the signature's key, for the namespace, valid now."""
    lines = [entry for entry in entries if entry[0] == signature.key_blob and namespace_allowed(entry[1], namespace)]
    if not lines:
        raise Refused(UNKNOWN_KEY, **fields)
    now = time.time()
    if not any((after is None or after <= now) and (before is None or now < before) for _, _, after, before in lines):
        spans = []
        for _, _, after, before in lines:
            span = [f"after {time.strftime('%Y-%m-%d %H:%M', time.gmtime(after))}" if after is not None else "",
                    f"before {time.strftime('%Y-%m-%d %H:%M', time.gmtime(before))}" if before is not None else ""]
            spans.append(" and ".join(part for part in span if part) + " UTC")
        raise Refused(EXPIRED_KEY, when="as valid " + "; ".join(spans), **fields)


def read_release_file(directory, name):
    return read_sbom(os.path.join(directory, name), follow=False)


def listed_sums(raw, where):
    """SHA256SUMS as `sha256sum` writes it: (name, digest) a line."""
    listed = {}
    for number, line in enumerate(raw.decode("utf-8", "replace").splitlines(), 1):
        match = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if not match or "/" in match.group(2) or match.group(2) in (".", "..") or match.group(2) in listed:
            raise Failure(f"{where}:{number}: cannot be read: not a line of sha256sum's for a file of the release")
        listed[match.group(2)] = match.group(1)
    return listed


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def statement_of(line, key, where):
    """The statement that the envelope on `line` carries, once its signature by `key` is checked."""
    try:
        envelope = json.loads(line)
        payload = base64.b64decode(envelope["payload"], validate=True)
        payload_type = envelope["payloadType"]
        signatures = [base64.b64decode(entry["sig"], validate=True) for entry in envelope["signatures"]]
    except (ValueError, KeyError, TypeError):
        raise Refused(BAD_PROVENANCE, path=where, what="not a DSSE envelope") from None
    if payload_type != PAYLOAD_TYPE:
        raise Refused(BAD_PROVENANCE, path=where, what=f"the envelope carries {payload_type!r}, not an in-toto statement")
    encoded = b"DSSEv1 %d %s %d %s" % (len(payload_type.encode()), payload_type.encode(), len(payload), payload)
    if not any(ed25519_verify(key, encoded, signature) for signature in signatures):
        raise Refused(BAD_PROVENANCE, path=where, what="the envelope is not signed by the key that signed the release")
    try:
        statement = json.loads(payload)
    except ValueError:
        raise Refused(BAD_PROVENANCE, path=where, what="the statement is not JSON") from None
    if not isinstance(statement, dict) or statement.get("_type") != STATEMENT_TYPE \
            or statement.get("predicateType") != PREDICATE_TYPE or not isinstance(statement.get("subject"), list):
        raise Refused(BAD_PROVENANCE, path=where, what="not an in-toto statement of SLSA provenance")
    return statement


def image_manifests(path):
    """The digests of the blobs of an OCI archive: its manifests are among them, and an artifact's
    layers."""
    try:
        with tarfile.open(path) as archive:
            return {member.name.rpartition("/")[2] for member in archive.getmembers()
                    if member.isfile() and member.name.lstrip("./").startswith("blobs/sha256/")}
    except (OSError, tarfile.TarError):
        return set()


def check_subjects(statement, listed, directory, where):
    """The subjects must be the listed files but the provenance, with their digests, and manifests
    that the listed archives hold."""
    named = {}
    for subject in statement["subject"]:
        digest = subject.get("digest", {}).get("sha256") if isinstance(subject, dict) else None
        name = subject.get("name") if isinstance(subject, dict) else None
        if not isinstance(name, str) or not isinstance(digest, str):
            raise Refused(BAD_PROVENANCE, path=where, what="a subject without a name and a SHA-256")
        named[name] = digest
    files = {name for name in listed if not name.endswith((PROVENANCE_SUFFIX, PROVENANCE_ARCHIVE_SUFFIX))}
    for name in sorted(files):
        if named.get(name) != listed[name]:
            raise Refused(BAD_PROVENANCE, path=where, what=f"its subjects do not give {name} the digest that {SUMS} lists")
    blobs = {}
    for name, digest in sorted(named.items()):
        if name in files:
            continue
        archive, _, manifest = name.rpartition("@")
        if archive not in files or not manifest:
            raise Refused(BAD_PROVENANCE, path=where, what=f"its subject {name} is no file of the release")
        if archive not in blobs:
            blobs[archive] = image_manifests(os.path.join(directory, archive))
        if digest not in blobs[archive]:
            raise Refused(BAD_PROVENANCE, path=where, what=f"its subject {name} is no manifest of {archive}")


def package_name(line, where):
    """The package's name as the provenance gives it, read only to pick the namespace: the
    signature over SHA256SUMS, which lists the provenance's digest, is what vouches for it."""
    try:
        statement = json.loads(base64.b64decode(json.loads(line)["payload"], validate=True))
        name = statement["predicate"]["buildDefinition"]["externalParameters"]["name"]
    except (ValueError, KeyError, TypeError):
        name = None
    if not isinstance(name, str) or not name:
        raise Refused(BAD_PROVENANCE, path=where, what="names no package; give --namespace")
    return name


def release_arguments(argv):
    values = {"--release": None, "--allowed-signers": None, "--namespace": None}
    rest = iter(argv)
    for argument in rest:
        name, equals, value = argument.partition("=")
        if name not in values:
            raise Failure(f"unknown argument {argument}; {RELEASE_USAGE}")
        if not equals:
            value = next(rest, None)
            if value is None:
                raise Failure(f"{name} needs a value; {RELEASE_USAGE}")
        values[name] = value
    if values["--release"] is None or values["--allowed-signers"] is None:
        raise Failure(f"--release and --allowed-signers are both needed; {RELEASE_USAGE}")
    return values["--release"], values["--allowed-signers"], values["--namespace"]


def check_release(argv):
    directory, signers, namespace = release_arguments(argv)
    sums_path = os.path.join(directory, SUMS)
    signature_path = os.path.join(directory, SUMS_SIGNATURE)
    sums = read_release_file(directory, SUMS)
    signature = SshSignature(read_release_file(directory, SUMS_SIGNATURE), signature_path)
    listed = listed_sums(sums, sums_path)
    provenances = [name for name in listed if name.endswith(PROVENANCE_SUFFIX)]
    if len(provenances) != 1:
        raise Refused(BAD_PROVENANCE, path=sums_path, what=f"lists {len(provenances)} provenance files, not one")
    provenance_path = os.path.join(directory, provenances[0])
    fields = {"signature": signature_path, "key": fingerprint(signature.key_blob), "signers": signers,
              "sums": sums_path}
    entries = allowed_signers(signers)
    lines = [line for line in read_release_file(directory, provenances[0]).splitlines() if line.strip()]
    if not lines:
        raise Refused(BAD_PROVENANCE, path=provenance_path, what="holds no envelope")
    if namespace is None:
        namespace = f"{package_name(lines[0], provenance_path)}-release"
    fields["namespace"] = namespace
    # Who signed, before what: a key that is not trusted decides nothing else.
    check_signer(signature, entries, namespace, fields)
    if signature.namespace != namespace.encode():
        raise Refused(WRONG_NAMESPACE, found=signature.namespace.decode("utf-8", "replace"), **fields)
    if not signature.matches(sums):
        raise Refused(BAD_SIGNATURE, **fields)
    for name, digest in sorted(listed.items()):
        path = os.path.join(directory, name)
        if not os.path.isfile(path) or os.path.islink(path):
            raise Refused(CHANGED_FILE, path=path, what="missing, or other", sums=sums_path)
        if file_digest(path) != digest:
            raise Refused(CHANGED_FILE, path=path, what="other contents", sums=sums_path)
    for line in lines:
        check_subjects(statement_of(line, signature.key, provenance_path), listed, directory, provenance_path)
    envelopes = {hashlib.sha256(line.strip()).hexdigest() for line in lines}
    for name in sorted(name for name in listed if name.endswith(PROVENANCE_ARCHIVE_SUFFIX)):
        if not envelopes & image_manifests(os.path.join(directory, name)):
            raise Refused(BAD_PROVENANCE, path=os.path.join(directory, name), what=f"holds no envelope of {provenances[0]}")
    return 0


def main():
    try:
        if any(argument == "--release" or argument.startswith("--release=") for argument in sys.argv[1:]):
            return check_release(sys.argv[1:])
        return check(sys.argv[1:])
    except Refused as refusal:
        sys.stderr.write(f"verify-package: {refusal}\n")
        return refusal.status
    except Failure as failure:
        sys.stderr.write(f"verify-package: {failure}\n")
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("verify-package: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
