"""What of the application's directory goes into the package, and what is left out and why.

Never copied: version control directories and bytecode caches (the build compiles its own), and
the ignore file itself. Left out unless the ignore file takes them back with a `!` line: dotfiles
and names that usually hold secrets. Left out as the ignore file says: `.movraignore` at the top
of the directory, in gitignore syntax (pathspec reads it), each pattern matched against a file's
path relative to the directory; a later line wins over an earlier one.

A link is copied as the file it names when it names a regular file inside the directory; any
other link (to a directory, outside the directory, dangling) and any special file is left out.
"""

from __future__ import annotations

import logging
import os
import shutil
import stat
from dataclasses import dataclass, field

from errors import fail

log = logging.getLogger("package.py")

IGNORE_FILE = ".movraignore"
VCS = frozenset({".git", ".hg", ".svn"})
BYTECODE_DIRECTORY = "__pycache__"
BYTECODE_SUFFIXES = (".pyc", ".pyo")
# Left out unless the ignore file includes them again: these usually hold keys and passwords.
SECRETS = (".env*", "*.pem", "*.key", "id_*", "*.p12", "*.pfx")
# Any other name beginning with a dot (an editor's, a tool's) is left out as well.
DOTFILES = (".*",)


@dataclass
class Selection:
    """The files to copy (relative path -> the path to read) and what was left out (relative
    path, with a directory's trailing slash -> why), both sorted by path."""

    files: dict[str, str] = field(default_factory=dict)
    left_out: dict[str, str] = field(default_factory=dict)


def read_ignore_file(app_dir: str) -> list[str]:
    path = os.path.join(app_dir, IGNORE_FILE)
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().splitlines()
    except FileNotFoundError:
        return []
    except (OSError, UnicodeDecodeError) as error:
        fail(f"MOVRA_PACKAGE_APP_DIR: {path} cannot be read as UTF-8 text: {error}")


def select(app_dir: str) -> Selection:
    """Walks `app_dir` and sorts each entry into what goes in and what stays out."""
    import pathspec

    user_lines = read_ignore_file(app_dir)
    try:
        user = pathspec.GitIgnoreSpec.from_lines(user_lines)
        # The defaults come first, so that the user's `!` lines win over them.
        with_defaults = pathspec.GitIgnoreSpec.from_lines([*DOTFILES, *SECRETS, *user_lines])
    except (ValueError, TypeError) as error:
        fail(f"MOVRA_PACKAGE_APP_DIR: {os.path.join(app_dir, IGNORE_FILE)}: {error}")
    secrets = pathspec.GitIgnoreSpec.from_lines(SECRETS)
    top = os.path.realpath(app_dir)
    selection = Selection()
    def ignored(relative: str) -> bool:
        """Whether the ignore file or the defaults leave `relative` out, with its line when the
        defaults alone do."""
        if not with_defaults.match_file(relative):
            return False
        if user.match_file(relative):
            selection.left_out[relative] = f"matched by {IGNORE_FILE}"
        else:
            kind = "a name that often holds a secret" if secrets.match_file(relative) else "a dotfile"
            how = f"a line !{pattern_of(relative)} in {IGNORE_FILE} includes it"
            selection.left_out[relative] = f"{kind}; {how}"
            log.info(f"left out {relative} ({kind}): {how}")
        return True

    for directory, subdirectories, names in os.walk(app_dir):
        here = os.path.relpath(directory, app_dir)
        walked = []
        for name in sorted(subdirectories):
            path = os.path.join(directory, name)
            relative = os.path.normpath(os.path.join(here, name))
            if name in VCS:
                selection.left_out[relative + "/"] = "version control, never copied"
            elif name == BYTECODE_DIRECTORY:
                selection.left_out[relative + "/"] = "bytecode, compiled afresh by the build"
            elif os.path.islink(path):
                names.append(name)  # a link is judged as a file is, below
            elif not ignored(relative + "/"):
                # As in git, nothing below a directory left out can be included again.
                walked.append(name)
        subdirectories[:] = walked
        for name in sorted(names):
            path = os.path.join(directory, name)
            relative = os.path.normpath(os.path.join(here, name))
            if relative == IGNORE_FILE:
                continue
            if name in VCS:
                # A work tree's or a submodule's pointer to its repository.
                selection.left_out[relative] = "version control, never copied"
                continue
            if name.endswith(BYTECODE_SUFFIXES):
                selection.left_out[relative] = "bytecode, compiled afresh by the build"
                continue
            if ignored(relative):
                continue
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                reason = link_reason(path, top)
                if reason:
                    selection.left_out[relative] = reason
                    log.info(f"left out {relative}: {reason}")
                    continue
                selection.files[relative] = os.path.realpath(path)
            elif stat.S_ISREG(status.st_mode):
                selection.files[relative] = path
            else:
                reason = f"{special_kind(status.st_mode)}, not a regular file"
                selection.left_out[relative] = reason
                log.info(f"left out {relative}: {reason}")
    selection.files = dict(sorted(selection.files.items()))
    selection.left_out = dict(sorted(selection.left_out.items()))
    return selection


def pattern_of(relative: str) -> str:
    """The ignore file's line that names exactly this file: anchored at the top."""
    return "/" + relative.replace("\\", "\\\\").replace("*", "\\*").replace("?", "\\?").replace("[", "\\[")


def link_reason(path: str, top: str) -> str:
    """Why a link is left out; empty when it names a regular file inside the directory, whose
    contents are copied in its place."""
    target = os.readlink(path)
    resolved = os.path.realpath(path)
    if not os.path.exists(resolved):
        return f"a link to {target}, which does not exist"
    if os.path.commonpath([resolved, top]) != top:
        return f"a link to {target}, outside the application's directory"
    if not os.path.isfile(resolved):
        return f"a link to {target}, which is not a regular file"
    return ""


def special_kind(mode: int) -> str:
    kinds = {stat.S_IFIFO: "a fifo", stat.S_IFSOCK: "a socket", stat.S_IFCHR: "a character device",
             stat.S_IFBLK: "a block device"}
    return kinds.get(stat.S_IFMT(mode), "a special file")


def copy(selection: Selection, target: str) -> list[str]:
    """Copies the selected files under `target` (regular files, directories made as needed) and
    returns their paths there."""
    copied = []
    for relative, source in selection.files.items():
        path = os.path.join(target, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
        shutil.copymode(source, path)
        copied.append(path)
    return copied
