"""`python3 -m venv DIR` with the package's runtime: a venv with pip, from the locked Debian wheels.

Debian splits ensurepip off into python3.X-venv, which brings pip's wheel (and setuptools' for
CPython 3.11) in python3-pip-whl and python3-setuptools-whl, and finds them in /usr/share/python-wheels, a path of
the installed system. Where the lock holds them, the standard library keeps ensurepip, the wheels
go to the runtime's share/python-wheels, and ensurepip looks for them there, below the runtime
wherever it lies. Where the lock lacks them, venv refuses to make a venv with pip before it makes
anything, in one line that names the way that works (--without-pip), instead of Debian's advice to
install a Debian package and a half-made venv; the build leaves the wheels out on request (a lean
production package) and venv then refuses the same way. Either way ensurepip run on the runtime
itself says in one line that it installs into venvs only, and never looks in the host's wheel
directory.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import tempfile
import zipfile
from collections.abc import Callable

from errors import fail

DEBIAN_WHEELS = "/usr/share/python-wheels"
WHEELS = "share/python-wheels"  # below the runtime

# Where ensurepip looks for the wheels (CPython 3.11 and 3.13 alike read it from sysconfig): below
# the runtime, wherever the package lies.
WHEEL_DIRECTORY = b"sysconfig.get_config_var('WHEEL_PKG_DIR')"
PACKAGE_WHEEL_DIRECTORY = b"os.path.join(sys.base_prefix, 'share', 'python-wheels')"
# Debian's advice for ensurepip run on the system's Python, which names apt.
SYSTEM_REFUSAL = re.compile(rb"    print\('''\\\nensurepip is disabled in Debian/Ubuntu for the system python\..*?'''\)\n"
                            rb"    sys\.exit\(1\)\n", re.DOTALL)
RUNTIME_REFUSAL = (b"    sys.exit('ensurepip: this runtime installs pip into venvs only: '\n"
                   b"             'make one with `python3 -m venv DIR`')\n")
# Debian's check that ensurepip runs in a venv, which every bootstrap calls first.
ENSUREPIP_CHECK = b"def _ensurepip_is_disabled_in_debian_for_system():\n"
ENSUREPIP_WITHOUT_WHEELS = ENSUREPIP_CHECK + (b"    sys.exit('ensurepip: this runtime carries no pip; '\n"
                                              b"             'a venv of it is made with --without-pip')\n")

CREATE = b'''        env_dir = os.path.abspath(env_dir)
        context = self.ensure_directories(env_dir)
'''
CREATE_WITHOUT_PIP = b'''        if self.with_pip:
            # The runtime carries no pip to install: refuse before anything is made.
            sys.exit('venv: this runtime carries no pip; make the venv with --without-pip')
        env_dir = os.path.abspath(env_dir)
        context = self.ensure_directories(env_dir)
'''


# The package carries neither CPython's headers nor its config directory, so it builds no C
# extension. Where a build looks for them (sysconfig's include directory, as setuptools does), it
# meets this line instead of a missing file.
NO_EXTENSION_BUILDS = (b'#error "this runtime builds no C extensions (it carries no CPython headers): '
                       b'install a wheel built for it instead"\n')
HEADERS = ("Python.h", "pyconfig.h")


# Debian's pip carries a certifi that answers with Debian's trust store, and pip's requests loads
# that file as it is imported: on a host that keeps its store elsewhere, or has none, pip does not
# start. In the package's wheel it answers with the store that the runtime's start-up found (or the
# user's SSL_CERT_FILE), else Debian's where it exists, else the bundle that pip carries.
PIP_CERTIFI = "pip/_vendor/certifi/core.py"
DEBIAN_WHERE = b"""def where() -> str:
    return DEBIAN_CA_CERTS_PATH
"""
PACKAGE_WHERE = b"""_bundled_where = where


def where() -> str:
    import os

    found = os.environ.get("SSL_CERT_FILE")
    if found:
        return found
    return DEBIAN_CA_CERTS_PATH if os.path.isfile(DEBIAN_CA_CERTS_PATH) else _bundled_where()
"""


def record_line(name: str, data: bytes) -> bytes:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}".encode()


def point_pip_at_host_trust(wheel: str) -> None:
    """Rewrites the pip wheel's certifi as above, with its RECORD line. The members are written
    stored, in their order and with their times, so the bytes depend on nothing of this machine
    (its zlib included)."""
    with zipfile.ZipFile(wheel) as archive:
        members = [(info, archive.read(info)) for info in archive.infolist()]
    names = [info.filename for info, _ in members]
    if PIP_CERTIFI not in names:
        fail(f"{os.path.basename(wheel)} holds no {PIP_CERTIFI}")
    rewritten = []
    for info, data in members:
        if info.filename == PIP_CERTIFI:
            if DEBIAN_WHERE not in data:
                fail(f"{os.path.basename(wheel)}: {PIP_CERTIFI} is not the file the builder knows")
            data = data.replace(DEBIAN_WHERE, PACKAGE_WHERE)
            certifi = data
        rewritten.append((info, data))
    with io.BytesIO() as buffer:
        with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
            for info, data in rewritten:
                if info.filename.endswith(".dist-info/RECORD"):
                    data = re.sub(rb"(?m)^" + re.escape(PIP_CERTIFI.encode()) + rb",.*$",
                                  lambda _: record_line(PIP_CERTIFI, certifi), data)
                info.compress_type = zipfile.ZIP_STORED
                archive.writestr(info, data)
        contents = buffer.getvalue()
    with open(wheel, "wb") as file:
        file.write(contents)


def refuse_extension_builds(runtime: str, python_version: str) -> list[str]:
    """The headers that a C extension's build includes first, each refusing the build. Returns
    their paths."""
    written = []
    for name in HEADERS:
        path = os.path.join(runtime, "include", f"python{python_version}", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(NO_EXTENSION_BUILDS)
        written.append(path)
    return written


def placed_size(wheel: str) -> int:
    """The bytes that the wheel at `wheel` takes in the package: pip's as rewritten above."""
    if not os.path.basename(wheel).startswith("pip-"):
        return os.path.getsize(wheel)
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, os.path.basename(wheel))
        shutil.copyfile(wheel, copy)
        point_pip_at_host_trust(copy)
        return os.path.getsize(copy)


def rewrite(path: str, old: bytes | re.Pattern[bytes], new: bytes) -> None:
    with open(path, "rb") as file:
        source = file.read()
    changed = old.sub(lambda _: new, source, count=1) if isinstance(old, re.Pattern) else source.replace(old, new, 1)
    if changed == source:
        fail(f"{path} is not the file the builder knows")
    with open(path, "wb") as file:
        file.write(changed)


def set_up(stdlib_copy: str, runtime: str, wheels: list[str], copy: Callable[[str, str], None]) -> list[str]:
    """Makes venvs of the staged runtime work as above; `wheels` are the locked packages' files in
    Debian's wheel directory. Returns the standard library's files that it rewrote."""
    ensurepip = os.path.join(stdlib_copy, "ensurepip", "__init__.py")
    venv = os.path.join(stdlib_copy, "venv", "__init__.py")
    names = {os.path.basename(name).split("-")[0] for name in wheels}
    # pip is what ensurepip installs (CPython 3.11's also setuptools, when it is there).
    if not os.path.isfile(ensurepip) or "pip" not in names:
        rewrite(venv, CREATE, CREATE_WITHOUT_PIP)
        if not os.path.isfile(ensurepip):
            return [venv]
        # In a venv made without pip, ensurepip would look for wheels in the host's directory:
        # it refuses wherever it runs, and would look below the runtime only.
        rewrite(ensurepip, ENSUREPIP_CHECK, ENSUREPIP_WITHOUT_WHEELS)
        rewrite(ensurepip, WHEEL_DIRECTORY, PACKAGE_WHEEL_DIRECTORY)
        rewrite(ensurepip, SYSTEM_REFUSAL, RUNTIME_REFUSAL)
        return [venv, ensurepip]
    rewritten = [ensurepip]
    for name in wheels:
        placed = os.path.join(runtime, WHEELS, os.path.basename(name))
        copy(name, placed)
        if os.path.basename(name).startswith("pip-"):
            point_pip_at_host_trust(placed)
            rewritten.append(placed)
    rewrite(ensurepip, WHEEL_DIRECTORY, PACKAGE_WHEEL_DIRECTORY)
    rewrite(ensurepip, SYSTEM_REFUSAL, RUNTIME_REFUSAL)
    return rewritten
