"""Makes the wheels of the dependency tests, offline, from sources written here.

    make_wheels.py OUT --headers-deb DEB --python-version X.Y --machine M --cc CC

DEB is Debian's libpythonX.Y-dev of the runtime's release (the tests' lock names it), whose
headers the C extension is compiled against.

OUT/good/ gets the two wheels that the test package installs:
  movra_pure-1.0-py3-none-any.whl        pure Python; requires PyYAML (which Debian's python3-yaml
                                         provides) and nothing else
  movra_binary-1.0-<tag>-<tag>-linux_M.whl  a C extension linking libmovragreet.so.1, which the
                                         wheel carries in movra_binary.libs/ as a repaired
                                         manylinux wheel does; requires movra-pure
OUT/missing-library/ gets the binary wheel without the library it links, which the builder must
refuse. The other inputs it refuses are written by dependency_rules_test.py with write_wheel.
"""

import argparse
import base64
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

LICENCE = b"MIT License\n\nCopyright (c) the test wheels' authors\n\nPermission is hereby granted...\n"


def record_line(name, contents):
    digest = base64.urlsafe_b64encode(hashlib.sha256(contents).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(contents)}"


def write_wheel(path, name, version, tag, files, requires=(), links=(), pure=True, metadata_name=None):
    """A wheel of `files` (name -> bytes) with its .dist-info; `links` are entries made symbolic
    links (name -> target); `metadata_name` the name its METADATA gives, if not `name`."""
    dist_info = f"{name}-{version}.dist-info"
    metadata = ["Metadata-Version: 2.4", f"Name: {metadata_name or name}", f"Version: {version}",
                "License-Expression: MIT",
                "License-File: LICENSE"]
    metadata += [f"Requires-Dist: {requirement}" for requirement in requires]
    entries = dict(files)
    entries[f"{dist_info}/METADATA"] = ("\n".join(metadata) + "\n").encode()
    entries[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: make_wheels.py\nRoot-Is-Purelib: "
                                     f"{'true' if pure else 'false'}\nTag: {tag}\n").encode()
    entries[f"{dist_info}/licenses/LICENSE"] = LICENCE
    record = [record_line(entry, contents) for entry, contents in entries.items()]
    record += [record_line(entry, target.encode()) for entry, target in links]
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, contents in entries.items():
            info = zipfile.ZipInfo(entry, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            archive.writestr(info, contents)
        for entry, target in links:
            info = zipfile.ZipInfo(entry, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            archive.writestr(info, target)


GREET_LIBRARY = b"""
const char *movra_greeting(void) { return "binary greeting"; }
"""

EXTENSION = b"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

const char *movra_greeting(void);

static PyObject *greet(PyObject *self, PyObject *unused)
{
    return PyUnicode_FromString(movra_greeting());
}

static PyMethodDef methods[] = {{"greet", greet, METH_NOARGS, "The greeting of libmovragreet."}, {NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_greet", NULL, -1, methods};

PyMODINIT_FUNC PyInit__greet(void) { return PyModule_Create(&module); }
"""


def compile_binary(options, work):
    """The extension module and the library it links, as a repaired wheel carries them."""
    subprocess.run(["dpkg-deb", "-x", options.headers_deb, os.path.join(work, "headers")], check=True)
    include = os.path.join(work, "headers", "usr", "include")

    def cc(*arguments):
        subprocess.run([options.cc, "-O2", "-fPIC", "-shared", *arguments], check=True)
    with open(os.path.join(work, "greet.c"), "wb") as file:
        file.write(GREET_LIBRARY)
    with open(os.path.join(work, "extension.c"), "wb") as file:
        file.write(EXTENSION)
    library = os.path.join(work, "libmovragreet.so.1")
    cc("-Wl,-soname,libmovragreet.so.1", "-o", library, os.path.join(work, "greet.c"))
    extension = os.path.join(work, "_greet.so")
    # Python.h, and the pyconfig.h of the architecture that it includes from the multiarch directory.
    cc("-I", os.path.join(include, f"python{options.python_version}"), "-I", include, "-o", extension,
       os.path.join(work, "extension.c"), library,
       "-Wl,-rpath,$ORIGIN/../movra_binary.libs")
    with open(library, "rb") as file:
        library_bytes = file.read()
    with open(extension, "rb") as file:
        extension_bytes = file.read()
    return library_bytes, extension_bytes


def main():
    parser = argparse.ArgumentParser(prog="make_wheels.py")
    parser.add_argument("out")
    parser.add_argument("--headers-deb", required=True)
    parser.add_argument("--python-version", required=True)
    parser.add_argument("--machine", required=True)
    parser.add_argument("--cc", default="cc")
    options = parser.parse_args()
    tag = "cp" + options.python_version.replace(".", "")
    suffix = f"{tag.replace('cp', 'cpython-')}-{options.machine}-linux-gnu.so"
    shutil.rmtree(options.out, ignore_errors=True)
    with tempfile.TemporaryDirectory() as work:
        library, extension = compile_binary(options, work)

    pure_files = {"movra_pure/__init__.py": b'def greeting():\n    return "pure greeting"\n'}
    binary_files = {
        "movra_binary/__init__.py": b"from ._greet import greet\n",
        f"movra_binary/_greet.{suffix}": extension,
        "movra_binary.libs/libmovragreet.so.1": library,
    }
    platform = f"linux_{options.machine}"

    def good(directory):
        write_wheel(f"{directory}/movra_pure-1.0-py3-none-any.whl", "movra_pure", "1.0", "py3-none-any",
                    pure_files, requires=["PyYAML>=5.1", 'colorama; sys_platform == "win32"'])
        write_wheel(f"{directory}/movra_binary-1.0-{tag}-{tag}-{platform}.whl", "movra_binary", "1.0",
                    f"{tag}-{tag}-{platform}", binary_files, requires=["movra-pure (>=1.0)"], pure=False)

    good(f"{options.out}/good")
    # An extension whose library is in neither its RUNPATH nor the runtime's libraries.
    write_wheel(f"{options.out}/missing-library/movra_binary-1.0-{tag}-{tag}-{platform}.whl", "movra_binary", "1.0",
                f"{tag}-{tag}-{platform}",
                {name: contents for name, contents in binary_files.items() if ".libs/" not in name}, pure=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
