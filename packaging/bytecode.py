"""Bytecode for every module of the package, compiled at build time as unchecked hashes, so that
no start recompiles anything and no byte depends on when or where the build ran."""

from __future__ import annotations

import contextlib
import logging
import os
import subprocess
import tempfile
from collections.abc import Collection, Iterator

import progress
from errors import BuildError, fail
from layout import Layout

log = logging.getLogger("package.py")


def compile_bytecode(package_dir: str, skipped: Collection[str], compiler: list[str], jobs: int) -> None:
    """`compiler` runs a CPython of the runtime's version on this machine (bytecode does not depend
    on the architecture, only on the version)."""
    sources = []
    for directory, subdirectories, files in os.walk(package_dir):
        subdirectories.sort()
        sources += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".py")]
    # Relative names, given from inside the package: they are what the bytecode records, and the
    # build directory's name (of any bytes) never reaches the compiler.
    sources = [os.path.relpath(path, package_dir) for path in sources if path not in skipped]
    # Set constants are written in their iteration order, which follows the string hashes.
    env = {"PYTHONHASHSEED": "0", "PYTHONNOUSERSITE": "1", "PYTHONUTF8": "1", "LC_ALL": "C.UTF-8"}
    # -B: the modules that compileall itself imports must not write their own bytecode first.
    # Without -q, compileall names each module it compiles: one line each, counted for progress,
    # and before its error when one fails. Given a list, it compiles the modules one by one.
    command = [*compiler, "-B", "-s", "-m", "compileall", "-j", str(jobs), "--invalidation-mode", "unchecked-hash"]
    command += ["-i", "-"]
    listing = b"\n".join(os.fsencode(path) for path in sources)
    with progress.Step("compiling bytecode", len(sources), "modules") as step:
        try:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=env, cwd=package_dir)
        except OSError as error:
            raise BuildError(f"{command[0]} cannot run: {error.strerror}") from error
        with process:
            assert process.stdin is not None and process.stdout is not None and process.stderr is not None
            process.stdin.write(listing)
            process.stdin.close()
            failures = Failures()
            for line in process.stdout:
                if line.startswith(b"Compiling "):
                    step.advance()
                failures.read(line)
            errors = process.stderr.read()
        if process.returncode != 0:
            said = failures.summary() + errors.decode(errors="replace").strip().splitlines()[-3:]
            fail(f"{' '.join(command[:4])} ... compileall failed with status {process.returncode}"
                 + (f": {' / '.join(said)}" if said else " and wrote nothing"))


class Failures:
    """What compileall says on its standard output about the modules it cannot compile: a line
    "*** " and the error (an OSError's text, or a syntax error's lines), after the line
    "Compiling '<module>'..." that names the module."""

    SHOWN = 3

    def __init__(self) -> None:
        self.module = ""
        self.failures: list[tuple[str, list[str]]] = []
        self.open = False

    def read(self, raw: bytes) -> None:
        line = raw.decode(errors="replace").rstrip("\n")
        if line.startswith("Compiling '") and line.endswith("'..."):
            self.module = line[len("Compiling '") : -len("'...")]
            self.open = False
        elif line.startswith("*** "):
            self.failures.append((self.module, [line[len("*** ") :].strip()]))
            self.open = True
        elif self.open and line.strip(" ^~"):
            # A syntax error's lines go on (its caret line, drawn for a terminal, does not).
            self.failures[-1][1].append(line.strip())

    def summary(self) -> list[str]:
        """The first few failures, one entry each, and how many more there were."""
        told = [f"{module}: {' '.join(words)}" if module else " ".join(words)
                for module, words in self.failures[: self.SHOWN]]
        if len(self.failures) > self.SHOWN:
            more = len(self.failures) - self.SHOWN
            told.append(f"and {more} more module{'s' if more > 1 else ''}")
        return told


@contextlib.contextmanager
def runtime_command(runtime: str, layout: Layout) -> Iterator[list[str]]:
    """The staged runtime's interpreter run on its own C library, whatever this machine has. It is
    reached through a link in the machine's temporary directory: CPython 3.13 loads extension
    modules only from paths that are valid UTF-8, and the build directory's name may be any bytes."""
    loader = os.path.join(runtime, layout.runtime_loader)
    for program in (loader, os.path.join(runtime, layout.runtime_interpreter)):
        os.chmod(program, 0o755)
    with tempfile.TemporaryDirectory(prefix="movra-compiler-") as directory:
        link = os.path.join(directory, "runtime")
        os.symlink(os.path.abspath(runtime), link)
        loader = os.path.join(link, layout.runtime_loader)
        yield [loader, "--inhibit-cache", "--library-path", os.path.dirname(loader),
               os.path.join(link, layout.runtime_interpreter)]
