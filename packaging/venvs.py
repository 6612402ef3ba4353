"""`python3 -m venv DIR` with the package's runtime: a venv with pip, from the locked Debian wheels.

Debian splits ensurepip off into python3.X-venv, which brings pip's and setuptools' wheels in
python3-pip-whl and python3-setuptools-whl, and finds them in /usr/share/python-wheels, a path of
the installed system. Where the lock holds them, the standard library keeps ensurepip, the wheels
go to the runtime's share/python-wheels, and ensurepip looks for them there, below the runtime
wherever it lies. Where the lock lacks them, venv refuses to make a venv with pip before it makes
anything, in one line that names the way that works (--without-pip), instead of Debian's advice to
install a Debian package and a half-made venv. Either way ensurepip run on the runtime itself says
in one line that it installs into venvs only.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable

from errors import BuildError

DEBIAN_WHEELS = "/usr/share/python-wheels"
WHEELS = "share/python-wheels"  # below the runtime

WHEEL_DIRECTORY = b"_WHEEL_PKG_DIR = sysconfig.get_config_var('WHEEL_PKG_DIR')"
PACKAGE_WHEEL_DIRECTORY = (b"# The runtime's own wheels, wherever the package lies.\n"
                           b"_WHEEL_PKG_DIR = os.path.join(sys.base_prefix, 'share', 'python-wheels')")
# Debian's advice for ensurepip run on the system's Python, which names apt.
SYSTEM_REFUSAL = re.compile(rb"    print\('''\\\nensurepip is disabled in Debian/Ubuntu for the system python\..*?'''\)\n"
                            rb"    sys\.exit\(1\)\n", re.DOTALL)
RUNTIME_REFUSAL = (b"    sys.exit('ensurepip: this runtime installs pip into venvs only: '\n"
                   b"             'make one with `python3 -m venv DIR`')\n")

CREATE = b'''        env_dir = os.path.abspath(env_dir)
        context = self.ensure_directories(env_dir)
'''
CREATE_WITHOUT_PIP = b'''        if self.with_pip:
            # The runtime carries no ensurepip: refuse before anything is made.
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


def rewrite(path: str, old: bytes | re.Pattern[bytes], new: bytes) -> None:
    with open(path, "rb") as file:
        source = file.read()
    changed = old.sub(lambda _: new, source, count=1) if isinstance(old, re.Pattern) else source.replace(old, new, 1)
    if changed == source:
        raise BuildError(f"{path} is not the file the builder knows")
    with open(path, "wb") as file:
        file.write(changed)


def set_up(stdlib_copy: str, runtime: str, wheels: list[str], copy: Callable[[str, str], None]) -> list[str]:
    """Makes venvs of the staged runtime work as above; `wheels` are the locked packages' files in
    Debian's wheel directory. Returns the standard library's files that it rewrote."""
    ensurepip = os.path.join(stdlib_copy, "ensurepip", "__init__.py")
    venv = os.path.join(stdlib_copy, "venv", "__init__.py")
    names = {os.path.basename(name).split("-")[0] for name in wheels}
    if not os.path.isfile(ensurepip) or not {"pip", "setuptools"} <= names:
        rewrite(venv, CREATE, CREATE_WITHOUT_PIP)
        return [venv]
    for name in wheels:
        copy(name, os.path.join(runtime, WHEELS, os.path.basename(name)))
    rewrite(ensurepip, WHEEL_DIRECTORY, PACKAGE_WHEEL_DIRECTORY)
    rewrite(ensurepip, SYSTEM_REFUSAL, RUNTIME_REFUSAL)
    return [ensurepip]
