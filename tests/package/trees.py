"""Trees of files for the builder's tests, written where a test wants them."""

import os


def write(top, relative, content=""):
    """One entry below `top`, its directories made: text or bytes for a file, (tag, target) for
    a symbolic link, "fifo" for a fifo. Returns its path."""
    path = os.path.join(top, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if content == "fifo":
        os.mkfifo(path)
    elif isinstance(content, tuple):
        os.symlink(content[1], path)
    else:
        with open(path, "wb" if isinstance(content, bytes) else "w") as file:
            file.write(content)
    return path


def make_tree(top, entries):
    """Each entry of `entries` (relative path -> what `write` takes) below `top`."""
    for relative, content in entries.items():
        write(top, relative, content)
