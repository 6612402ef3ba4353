"""Bytecode for every module of the package, compiled at build time as unchecked hashes, so that
no start recompiles anything and no byte depends on when or where the build ran."""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import subprocess
import tempfile
from collections.abc import Collection, Iterator

import atomic
import progress
from errors import fail
from layout import Layout


def compile_bytecode(package_dir: str, skipped: Collection[str], compiler: list[str], jobs: int,
                     kept: str, identity: bytes) -> None:
    """`compiler` runs a CPython of the runtime's version on this machine (bytecode does not depend
    on the architecture, only on the version). The bytecode of each module is kept in `kept` by a
    digest of the compiler's `identity`, the module's name and its source, and taken from there
    when an earlier build compiled the same: only the modules that changed are compiled. What this
    build did not use is removed from `kept`."""
    sources = []
    for directory, subdirectories, files in os.walk(package_dir):
        subdirectories.sort()
        sources += [os.path.join(directory, name) for name in sorted(files) if name.endswith(".py")]
    # Relative names, given from inside the package: they are what the bytecode records, and the
    # build directory's name (of any bytes) never reaches the compiler.
    sources = [os.path.relpath(path, package_dir) for path in sources if path not in skipped]
    os.makedirs(kept, exist_ok=True)
    keys = {source: module_key(package_dir, source, identity) for source in sources}
    tag_file = os.path.join(kept, "tag")
    tag = read_tag(tag_file)
    fresh = []
    for source in sources:
        if tag and os.path.exists(os.path.join(kept, keys[source])):
            target = cached_name(source, tag)
            os.makedirs(os.path.join(package_dir, os.path.dirname(target)), exist_ok=True)
            shutil.copyfile(os.path.join(kept, keys[source]), os.path.join(package_dir, target))
        else:
            fresh.append(source)
    if fresh:
        run_compileall(package_dir, fresh, compiler, jobs)
        tag = tag or learn_tag(package_dir, fresh[0])
        for source in fresh:
            target = os.path.join(package_dir, cached_name(source, tag))
            if os.path.exists(target):
                with open(target, "rb") as file:
                    atomic.replace_with(os.path.join(kept, keys[source]), file.read())
        with open(tag_file, "w") as file:
            file.write(tag + "\n")
    used = set(keys.values()) | {"tag"}
    for name in os.listdir(kept):
        if name not in used:
            os.unlink(os.path.join(kept, name))


def module_key(package_dir: str, source: str, identity: bytes) -> str:
    # The settings of run_compileall's command and environment count as the compiler's.
    digest = hashlib.sha256(identity + b"\0unchecked-hash PYTHONHASHSEED=0 -B -s")
    digest.update(b"\0" + os.fsencode(source) + b"\0")
    with open(os.path.join(package_dir, source), "rb") as file:
        digest.update(file.read())
    return digest.hexdigest()


def cached_name(source: str, tag: str) -> str:
    """Where CPython looks for a module's bytecode: __pycache__/<name>.<tag>.pyc beside it."""
    directory, name = os.path.split(source)
    return os.path.join(directory, "__pycache__", f"{name[:-len('.py')]}.{tag}.pyc")


def read_tag(path: str) -> str:
    try:
        with open(path) as file:
            return file.read().strip()
    except FileNotFoundError:
        return ""


def learn_tag(package_dir: str, source: str) -> str:
    """The compiler's cache tag (cpython-311), from the name of a module's bytecode it wrote."""
    directory, name = os.path.split(os.path.join(package_dir, source))
    stem = name[:-len(".py")] + "."
    for written in sorted(os.listdir(os.path.join(directory, "__pycache__"))):
        if written.startswith(stem) and written.endswith(".pyc") and written.count(".") == 2:
            return written[len(stem):-len(".pyc")]
    fail(f"the compiler wrote no bytecode for {source}")


def run_compileall(package_dir: str, sources: list[str], compiler: list[str], jobs: int) -> None:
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
            fail(f"{command[0]} cannot run: {error.strerror}")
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
        yield [loader, layout.loader_inhibit_cache_option, layout.loader_library_path_option,
               os.path.dirname(loader), os.path.join(link, layout.runtime_interpreter)]
