"""Where the package's parts go, as the build's CMake set-up names them (paths relative to the
package directory or to runtime/), read from the command line once."""

from __future__ import annotations

import dataclasses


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

    @property
    def app(self) -> str:
        return app_of(self.server_script_path)


def app_of(server_script_path: str) -> str:
    """The application's directory: the first component of the server script's path."""
    return server_script_path.split("/")[0]
