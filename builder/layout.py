"""Where the package's parts go and the words that the builder shares with the entry program and
the tests (paths relative to the package directory or to runtime/), as the build's CMake set-up
writes them from cmake/contract.cmake into one JSON file, read once."""

from __future__ import annotations

import dataclasses
import json
from typing import Callable

from errors import fail


@dataclasses.dataclass(frozen=True)
class Layout:
    launcher_name: str
    init_path: str  # the image's first process, relative to the package
    interpreter_path: str  # the entry program, relative to the package
    server_script_path: str
    runtime_interpreter: str  # the rest relative to runtime/
    runtime_loader: str
    runtime_c_library_need: str
    runtime_gconv_variable: str
    c_library_gconv_variable: str  # the name the C library reads, which the runtime's replaces
    runtime_gconv_directory: str
    # Where each ELF object finds the copied libraries, relative to its own directory.
    runpath_of_interpreter: str
    runpath_of_extension: str
    runpath_of_library: str
    package_c_library_directory: str  # as the package's loader's list names it, from the interpreter's
    loader_inhibit_cache_option: str  # the loader's options, when it is run as a program
    loader_library_path_option: str
    loader_argv0_option: str
    host_loaders: dict[str, str]  # the host's program interpreter, by the machine's name
    c_library_name: str
    image_user: int  # the image's user and group
    image_home: str

    @property
    def app(self) -> str:
        """The application's directory: the first component of the server script's path."""
        return self.server_script_path.split("/")[0]


# Whether a JSON value is of a field's type, by the type's name as the annotations spell it.
FITS: dict[str, Callable[[object], bool]] = {
    "str": lambda value: isinstance(value, str),
    "int": lambda value: isinstance(value, int) and not isinstance(value, bool),
    "dict[str, str]": lambda value: isinstance(value, dict) and all(
        isinstance(key, str) and isinstance(item, str) for key, item in value.items()),
}


def read(path: str) -> Layout:
    """The layout that the JSON file `path` holds: every field, each of its type, and no other."""
    with open(path, "rb") as file:
        try:
            values = json.load(file)
        except ValueError as error:
            fail(f"{path}: no JSON: {error}")
    fields = {field.name: str(field.type) for field in dataclasses.fields(Layout)}
    if not isinstance(values, dict) or set(values) != set(fields):
        given = set(values) if isinstance(values, dict) else set()
        fail(f"{path}: not the build's contract: it lacks {sorted(set(fields) - given)} "
             f"and has {sorted(given - set(fields))} besides")
    for name, kind in fields.items():
        if not FITS[kind](values[name]):
            fail(f"{path}: {name} is no {kind}")
    return Layout(**values)
