"""What the locked packages' maintainer scripts would have done on an installed system, as far as
the package needs it.

Unpacking a .deb is not installing it: dpkg runs each package's postinst afterwards, and a few
shared-library packages only get the name their users link against from it. libblas3 and
liblapack3 ship their libraries as blas/libblas.so.3 and lapack/liblapack.so.3 and register
libblas.so.3 and liblapack.so.3 as alternatives, so numpy's extensions find nothing without them.
The builder models `update-alternatives --install` (each group takes its highest priority, as
dpkg's automatic mode does) and knows the rest of what the scripts of the packages that it ships
libraries from do; any other work in such a script fails the build with a line naming the package
and the script's first line it cannot model.
"""

from __future__ import annotations

import dataclasses
import posixpath
import re
import shlex
from collections.abc import Iterable

from errors import fail

# Lines of a postinst that do nothing a relocated package needs: the shell's own set-up, and
# debhelper's snippets for the loader's cache (the package reads none), for bytecode (the builder
# compiles its own) and for moving files of an older version on upgrade (the unpacked files are
# already the new layout).
HARMLESS = (
    re.compile(r"#.*"),
    re.compile(r"set -e"),
    re.compile(r"exit 0"),
    re.compile(r"ldconfig"),
    re.compile(r"if \[ \"\$1\" = \"configure\" \]; then"),
    re.compile(r"if (command -v|which) (py|pypy)3compile >/dev/null 2>&1; then"),
    re.compile(r"(py|pypy)3compile -p \S+( \S+)?( +\|\| true)?"),
    re.compile(r"fi"),
    re.compile(r"dpkg-maintscript-helper (dir_to_symlink|symlink_to_dir|rm_conffile|mv_conffile) .* -- \"\$@\""),
)

# Packages whose postinst does other work, reviewed against the script: none of it concerns a
# file that the package carries.
REVIEWED = {
    # Copies of itself that other installers left beside dpkg's; the package has none.
    "libgcrypt20": "removes unmanaged copies of the library",
    # Moves a Kerberos configuration of an old release; the package reads the host's.
    "libgssapi-krb5-2": "migrates /usr/etc/gss/mech",
    # The C library's own upgrade checks and service restarts.
    "libc6": "checks the running kernel and restarts services",
    # The host's /etc/localtime and /etc/timezone; the package follows the host's.
    "tzdata": "sets the machine's time zone",
    # The interpreter's own: bytecode of the standard library (the builder compiles its own), the
    # machine's /etc/python3.X and debian_config, none of which the package reads.
    "python3": "writes /etc/python3/debian_config",
    "python3-minimal": "compiles its modules",
}
# CPython's own packages of each release, reviewed as the entries above.
REVIEWED_INTERPRETER = re.compile(r"(lib)?python3\.[0-9]+(-minimal|-stdlib|-venv)?")


@dataclasses.dataclass(frozen=True)
class Alternative:
    """update-alternatives --install LINK NAME PATH PRIORITY, from one package's postinst."""

    link: str
    name: str
    path: str
    priority: int
    package: str


def logical_lines(script: str) -> list[str]:
    """The script's commands, with backslash continuations joined."""
    return [line.strip() for line in script.replace("\\\n", " ").splitlines() if line.strip()]


def read_script(package: str, script: str) -> tuple[list[Alternative], list[str]]:
    """The alternatives that a postinst installs, and its lines that the builder cannot model."""
    alternatives = []
    unmodelled = []
    for line in logical_lines(script):
        if line.startswith("#!"):
            continue
        if line.startswith("update-alternatives --install"):
            words = shlex.split(line)
            if len(words) < 6 or not words[5].isdigit():
                unmodelled.append(line)
                continue
            alternatives.append(Alternative(words[2], words[3], words[4], int(words[5]), package))
            # Slave links (--slave LINK NAME PATH) go with their master.
            rest = words[6:]
            while len(rest) >= 4 and rest[0] == "--slave":
                alternatives.append(Alternative(rest[1], rest[2], rest[3], int(words[5]), package))
                rest = rest[4:]
            if rest:
                unmodelled.append(line)
            continue
        if not any(pattern.fullmatch(line) for pattern in HARMLESS):
            unmodelled.append(line)
    return alternatives, unmodelled


@dataclasses.dataclass
class Scripts:
    """The locked packages' postinst scripts, by package name."""

    scripts: dict[str, str]

    def alternatives(self) -> dict[str, str]:
        """Each alternative's link and the path it leads to, the highest priority of its group
        winning (the first package's on a tie, as the lock's order is the archive's)."""
        chosen: dict[str, Alternative] = {}
        for package in sorted(self.scripts):
            for alternative in read_script(package, self.scripts[package])[0]:
                best = chosen.get(alternative.name)
                if best is None or alternative.priority > best.priority:
                    chosen[alternative.name] = alternative
        return {posixpath.normpath(a.link): posixpath.normpath(a.path) for a in chosen.values()}

    def check_shipped(self, packages: Iterable[str]) -> None:
        """Fails where a package that gives the package a file has a postinst doing work the
        builder neither models nor has reviewed."""
        for package in sorted(packages):
            script = self.scripts.get(package)
            if script is None or package in REVIEWED or REVIEWED_INTERPRETER.fullmatch(package):
                continue
            unmodelled = read_script(package, script)[1]
            if unmodelled:
                fail(f"{package}: its postinst does what the builder cannot model: {unmodelled[0]}")
