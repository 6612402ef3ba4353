"""The container image's trust store: the bundle that Debian's ca-certificates makes when it is
installed, made here from the same package of the lock, with its copyright file, as a small tar
that the image adds beside the package. The tarball holds none: on a host, the runtime's start-up
finds the host's own store.

The bundle lies where the start-up looks first (/etc/ssl/certs/ca-certificates.crt, see
site/sitecustomize.py), so a store that the user mounts over it, or names in SSL_CERT_FILE, wins.
"""

from __future__ import annotations

import hashlib
import io
import tarfile

import components
import licences
from debian_lock import Lock, Record, purl
from debian_system import System
from download_cache import Cache
from errors import fail

PACKAGE = "ca-certificates"
# The certificates that the package ships, and the bundle that its postinst (update-ca-certificates
# with the default selection: every one of them) writes from them.
CERTIFICATES = "/usr/share/ca-certificates"
BUNDLE = "etc/ssl/certs/ca-certificates.crt"
COPYRIGHT = f"usr/share/doc/{PACKAGE}/copyright"


def record_of(lock: Lock, lock_path: str) -> Record:
    for record in lock.records:
        if record.name == PACKAGE:
            return record
    fail(f"{lock_path} holds no {PACKAGE}, which the image's trust store is made from: write the lock anew "
         f"(cmake --build <build dir> --target package-lock)")


def bundle(system: System) -> bytes:
    """Every certificate of the package in the order of their names, each ending in a newline, as
    update-ca-certificates concatenates them."""
    names = sorted((name for name in system.under(CERTIFICATES) if name.endswith(".crt")), key=str.encode)
    if not names:
        fail(f"{PACKAGE} ships no certificates under {CERTIFICATES}")
    parts = []
    for name in names:
        real = system.resolve(name)
        if real is None or system.package_of(real) != PACKAGE:
            fail(f"{name} of {PACKAGE} leads out of the package")
        with open(system.source_of(real), "rb") as file:
            text = file.read()
        parts.append(text if text.endswith(b"\n") else text + b"\n")
    return b"".join(parts)


def write_tar(system: System, lock: Lock, lock_path: str, cache: Cache, target: str,
              epoch: int) -> components.Component:
    """Writes the tar (its directories, the bundle and the copyright file, owned by root, every time
    the epoch) to `target`. Returns the package as the image's, with no files in the package: its
    certificates are the image's bundle."""
    record = record_of(lock, lock_path)
    certificates = bundle(system)
    real = system.resolve("/" + COPYRIGHT)
    if real is None:
        fail(f"the package {PACKAGE} has no copyright file (/{COPYRIGHT})")
    with open(system.source_of(real), "rb") as file:
        copyright_text = file.read()
    files = {BUNDLE: certificates, COPYRIGHT: copyright_text}
    directories = sorted({"/".join(name.split("/")[:depth]) for name in files
                          for depth in range(1, name.count("/") + 1)})
    with open(target, "wb") as raw:
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for name in sorted([*directories, *files], key=str.encode):
                info = tarfile.TarInfo(name)
                info.mtime = epoch
                if name in files:
                    info.mode, info.size = 0o644, len(files[name])
                    archive.addfile(info, io.BytesIO(files[name]))
                else:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    archive.addfile(info)
    # The licence of what the image holds: the certificates the bundle is made of.
    certificates_shipped = [name.lstrip("/") for name in system.under(CERTIFICATES) if name.endswith(".crt")]
    licence, _ = licences.declared(PACKAGE, copyright_text.decode("utf-8", errors="replace"), certificates_shipped)
    return components.Component(
        components.IMAGE, record.name, record.name, record.version, licence, record.sha256,
        # Its URL names its release and its source package, read from its .deb.
        purl(record, lock.release, cache.source_of(record)),
        comment=f"Not in the tarball: the container image's trust store, /{BUNDLE} "
                f"(SHA-256 {hashlib.sha256(certificates).hexdigest()}), is made of its certificates, and its "
                f"copyright file is the image's /{COPYRIGHT}.")
