"""The runtime's build variables (sysconfig.get_config_var) name the package's own directories.

Debian's _sysconfigdata names the installed system's (INCLUDEPY /usr/include/python3.X, LIBDIR
/usr/lib/<triplet>, -I and -L flags among the compiler's), so a C extension built in a venv of the
package would compile against the host's CPython headers, of whatever version, and link against
the host's libraries. Here every directory that a variable names becomes the runtime's own, found
from the module's own place when it is imported, so the build meets the package's refusing
pyconfig.h; a directory of Debian's build machine becomes nothing. The host's programs that a
build runs (/usr/bin/install, /bin/sh) and zoneinfo's search path of the host's zone data stay.
"""

from __future__ import annotations

import ast
import os
import re
from collections.abc import Iterable
from typing import Any

from errors import fail

# Each directory of the installed system and where it is in the runtime, the longest first.
# {triplet} is the release's multiarch name, {version} CPython's (3.11).
DIRECTORIES = (
    ("/usr/include/{triplet}/python{version}", "include/python{version}"),
    ("/usr/include/python{version}", "include/python{version}"),
    ("/usr/include", "include"),
    ("/usr/lib/{triplet}/python{version}", "lib/python{version}"),
    ("/usr/lib/python{version}", "lib/python{version}"),
    ("/usr/lib/{triplet}", "lib"),
    ("/usr/lib", "lib"),
    ("/usr/bin", "bin"),
    ("/usr/share", "share"),
    ("/usr", ""),
)
KEPT_VARIABLES = {"TZPATH"}  # the host's zone data, which wins over the package's
PROGRAM = re.compile(r"/(usr/)?s?bin/[^/]+")  # a host program that a build runs
BUILD_MACHINE = re.compile(r"/build(/.*)?")  # Debian's build tree
# An absolute path in a value: at its start, after a space, a quote, "=" or a flag's letter.
PATH = re.compile(r"(?:^|(?<=[\s'\"=:])|(?<=-[IL]))/[\w.+-]+(?:/[\w.+-]*)*")
WORD = re.compile(r"\S+")
RUNTIME = "\x00"  # where the runtime's directory goes in a value: no variable holds a NUL


def placed(path: str, triplet: str, version: str) -> str | None:
    """The runtime's name for a directory of the installed system (RUNTIME standing for the
    runtime's directory), or None for one that is not the installed system's."""
    for host, own in DIRECTORIES:
        host = host.format(triplet=triplet, version=version)
        if path == host or path.startswith(host + "/"):
            rest = os.path.join(own.format(version=version), path[len(host) + 1:]) if path != host else \
                own.format(version=version)
            return (RUNTIME + "/" + rest).rstrip("/") + ("/" if path.endswith("/") else "")
    return None


def rewrite_value(name: str, value: str, triplet: str, version: str) -> str:
    if name in KEPT_VARIABLES:
        return value
    # A word that names Debian's build tree says nothing of the package: it goes whole.
    words = value.split(" ")
    kept = [word for word in words if not any(BUILD_MACHINE.fullmatch(match.group()) for match in PATH.finditer(word))]
    if len(kept) != len(words):
        value = " ".join(word for word in kept if word)

    def replace(match: re.Match[str]) -> str:
        path = match.group()
        if PROGRAM.fullmatch(path):
            return path
        own = placed(path, triplet, version)
        if own is None:
            fail(f"the build variable {name} names {path}, which the builder has no place for")
        return own

    return PATH.sub(replace, value)


def expression(value: str) -> str:
    """The value as Python source: an f-string where it names the runtime's directory."""
    if RUNTIME not in value:
        return repr(value)
    return "f" + repr(value.replace("{", "{{").replace("}", "}}").replace(RUNTIME, "{_runtime}"))


def module_source(variables: dict[str, Any], triplet: str, version: str) -> str:
    lines = ['"""The runtime\'s build variables: the directories of its build are its own, wherever it lies."""',
             "",
             "import os as _os",
             "",
             "# lib/python3.X/ of the runtime",
             "_runtime = _os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))))",
             "build_time_vars = {"]
    for name in sorted(variables):
        value = variables[name]
        text = expression(rewrite_value(name, value, triplet, version)) if isinstance(value, str) else repr(value)
        lines.append(f"    {name!r}: {text},")
    lines += ["}", "del _os, _runtime", ""]
    return "\n".join(lines)


def read_variables(path: str) -> dict[str, Any]:
    """Debian's module: one assignment of a literal, as CPython's build writes it."""
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read(), path)
    for statement in tree.body:
        if isinstance(statement, ast.Assign) and [getattr(target, "id", None) for target in statement.targets] == \
                ["build_time_vars"]:
            variables = ast.literal_eval(statement.value)
            if isinstance(variables, dict):
                return variables
    fail(f"{path} holds no build_time_vars")


def modules(stdlib: str) -> list[str]:
    return sorted(os.path.join(stdlib, name) for name in os.listdir(stdlib)
                  if name.startswith("_sysconfigdata_") and name.endswith(".py"))


def place_build_variables(stdlib: str, multiarch: str, version: str) -> list[str]:
    """Rewrites each _sysconfigdata module of the staged standard library. Returns them."""
    found = modules(stdlib)
    if not found:
        fail(f"{stdlib} holds no _sysconfigdata module")
    triplet = os.path.basename(multiarch)
    for path in found:
        source = module_source(read_variables(path), triplet, version)
        if os.path.islink(path):
            os.unlink(path)
        with open(path, "w", encoding="utf-8") as file:
            file.write(source)
    return found


def paths_named(variables: Iterable[str]) -> list[str]:
    """Every absolute path that the values name (for the tests)."""
    return [match.group() for value in variables for match in PATH.finditer(value)]
