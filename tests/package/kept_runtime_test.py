"""The staged runtime that a build keeps beside its package: the key it is kept by changes with
every input of the runtime, a build from the kept copy gives the tarball and the image of a build
without one, byte for byte, and a build whose runtime input changed stages the runtime afresh.

    kept_runtime_test.py BUILDER_DIR BUILD_ARGUMENTS IMAGE_ARGUMENTS LOCK SERVER_SCRIPT WORK_DIR

BUILD_ARGUMENTS and IMAGE_ARGUMENTS are the package's and the image's argument files, LOCK the
package's lock, SERVER_SCRIPT the script it runs, WORK_DIR a directory of this test's own.
"""

import dataclasses
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
BUILDER, ARGUMENTS, IMAGE_ARGUMENTS, LOCK, SCRIPT, WORK = (os.path.abspath(argument) for argument in sys.argv[1:7])
del sys.argv[1:7]
sys.path.insert(0, BUILDER)
import kept_runtime  # noqa: E402
from debian_lock import Record  # noqa: E402
from layout import Layout  # noqa: E402

PACKAGE_NAME = "movra-server-kept"
FROM_KEPT = "package.py: the runtime: as an earlier build staged it from the same inputs"
AFRESH = "package.py: the runtime: staged afresh, and kept for the next build"


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class Key(unittest.TestCase):
    """Each input of the runtime, changed alone, gives another key; the same inputs the same."""

    def test_table(self):
        work = os.path.join(WORK, "key")
        shutil.rmtree(work, ignore_errors=True)
        builder = os.path.join(work, "builder")
        os.makedirs(os.path.join(builder, "site"))
        for name, text in (("runtime.py", "# staging\n"), ("elf.py", "# objects\n"),
                           (os.path.join("site", "sitecustomize.py"), "# start-up\n")):
            with open(os.path.join(builder, name), "w") as file:
                file.write(text)
        patchelf = os.path.join(work, "patchelf")
        with open(patchelf, "wb") as file:
            file.write(b"\x7fELF patchelf")
        records = [Record("libc6", "2.36-9", "amd64", "a" * 64),
                   Record("python3.11-minimal", "3.11.2-6", "amd64", "b" * 64)]
        layout = Layout(
            launcher_name="movra-server", init_path="movra-init", interpreter_path="runtime/bin/python3",
            server_script_path="app/V2/scripts/server_cli.py", runtime_interpreter="libexec/python3",
            runtime_loader="libc/python3", runtime_c_library_need="libc/needs", runtime_gconv_variable="_PKG_GCONV",
            c_library_gconv_variable="GCONV_PATH", runtime_gconv_directory="libc/gconv",
            runpath_of_interpreter="$ORIGIN/../lib", runpath_of_extension="$ORIGIN/../..",
            runpath_of_library="$ORIGIN", package_c_library_directory="libc",
            loader_inhibit_cache_option="--inhibit-cache", loader_library_path_option="--library-path",
            loader_argv0_option="--argv0", host_loaders={"x86_64": "/lib64/ld-linux-x86-64.so.2"},
            c_library_name="libc.so.6", image_user=65534, image_home="/home/movra")

        def key(records=records, layout=layout, version="3.11", directory="runtime"):
            return kept_runtime.key(records, layout, version, patchelf, directory, builder)

        base = key()
        self.assertRegex(base, "^[0-9a-f]{64}$")
        self.assertEqual(key(records=list(reversed(records))), base, "the lock's order is no input")

        def rewrite(path, data):
            def change():
                with open(path, "ab") as file:
                    file.write(data)
            return change

        def first_changed(**fields):
            return [dataclasses.replace(records[0], **fields), records[1]]

        changes = [
            ("a package's digest", lambda: key(records=first_changed(sha256="c" * 64))),
            ("a package's version", lambda: key(records=first_changed(version="2.36-10"))),
            ("one more package", lambda: key(records=[*records, Record("zlib1g", "1.2.13", "amd64", "d" * 64)])),
            ("one package fewer", lambda: key(records=records[:1])),
            ("the loader's place", lambda: key(layout=dataclasses.replace(layout, runtime_loader="libc/ld.so"))),
            ("the iconv directory", lambda: key(layout=dataclasses.replace(layout, runtime_gconv_directory="gconv"))),
            ("an extension's RUNPATH", lambda: key(layout=dataclasses.replace(layout, runpath_of_extension="$ORIGIN"))),
            ("CPython's version", lambda: key(version="3.13")),
            ("the runtime's place", lambda: key(directory="opt/runtime")),
        ]
        for what, changed in changes:
            with self.subTest(what):
                self.assertNotEqual(changed(), base)
        # Changes of files: each one kept, so that every later key differs from all before it.
        seen = {base}
        for what, change in [("patchelf's bytes", rewrite(patchelf, b"\0")),
                             ("a module of the builder", rewrite(os.path.join(builder, "elf.py"), b"# more\n")),
                             ("the runtime's start-up hook", rewrite(os.path.join(builder, "site", "sitecustomize.py"),
                                                                     b"# more\n")),
                             ("a new module of the builder", rewrite(os.path.join(builder, "seal.py"), b""))]:
            with self.subTest(what):
                change()
                now = key()
                self.assertNotIn(now, seen)
                seen.add(now)


def build(name, *more):
    """Builds into WORK/name/ (a directory kept from build to build, as a build tree's is)."""
    out = os.path.join(WORK, name)
    os.makedirs(out, exist_ok=True)
    files = {"tarball": os.path.join(out, "package.tar.gz"), "sbom": os.path.join(out, "sbom.spdx.json"),
             "trust-store": os.path.join(out, "trust-store.tar")}
    command = [sys.executable, "-I", os.path.join(BUILDER, "package.py"), "build", "@" + ARGUMENTS, "--lock", LOCK,
               "--server-script", SCRIPT, "--package-dir", os.path.join(out, PACKAGE_NAME),
               *(f"--{option}={path}" for option, path in files.items()), *more]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"the build in {out} failed: {done.stderr.strip()}")
    return done.stdout + done.stderr, files


def image(name, files):
    """The image of the build in WORK/name/, with the image's arguments as the build gives them."""
    out = os.path.join(WORK, name)
    with open(IMAGE_ARGUMENTS) as file:
        given = file.read().splitlines()
    command = [sys.executable, "-I", os.path.join(BUILDER, "package.py"), "image"]
    index = 0
    while index < len(given):
        command.append(given[index])
        if given[index] in ("--tarball", "--sbom", "--trust-store") and index + 1 < len(given):
            command.append(files[given[index][2:]])
            index += 1
        index += 1
    archive = os.path.join(out, "image.oci.tar")
    command += ["--layout", os.path.join(out, "layout"), "--archive", archive,
                "--digest-file", os.path.join(out, "digest"), "--manifest", os.path.join(out, "deployment.yaml")]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"the image in {out} failed: {done.stderr.strip()}")
    return archive


class Builds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.fresh_said, cls.fresh = build("fresh")
        cls.first_said, _ = build("kept")
        cls.again_said, cls.again = build("kept")

    def test_a_build_tree_without_a_kept_runtime_stages_it(self):
        self.assertIn(AFRESH, self.fresh_said)
        self.assertIn(AFRESH, self.first_said)
        self.assertNotIn(FROM_KEPT, self.first_said)

    def test_the_kept_runtime_gives_the_bytes_of_a_fresh_one(self):
        self.assertIn(FROM_KEPT, self.again_said)
        self.assertNotIn(AFRESH, self.again_said)
        for part in ("tarball", "sbom", "trust-store"):
            with self.subTest(part):
                self.assertEqual(sha256(self.again[part]), sha256(self.fresh[part]))
        self.assertEqual(sha256(image("kept", self.again)), sha256(image("fresh", self.fresh)))

    def test_another_patchelf_is_not_served_the_kept_runtime(self):
        # The same program with a byte more: what it does is the same, but the kept runtime
        # was made by other bytes, so it is not taken.
        tools = os.path.join(WORK, "tools")
        os.makedirs(tools, exist_ok=True)
        with open(ARGUMENTS) as file:
            given = file.read().splitlines()
        patchelf = os.path.join(tools, "patchelf")
        shutil.copyfile(given[given.index("--patchelf") + 1], patchelf)
        os.chmod(patchelf, 0o755)
        with open(patchelf, "ab") as file:
            file.write(b"\0")
        said, _ = build("changed")
        self.assertIn(AFRESH, said)
        said, changed = build("changed", "--patchelf", patchelf)
        self.assertIn(AFRESH, said)
        self.assertNotIn(FROM_KEPT, said)
        self.assertEqual(sha256(changed["tarball"]), sha256(self.fresh["tarball"]))
        # Kept again, now for this patchelf.
        said, _ = build("changed", "--patchelf", patchelf)
        self.assertIn(FROM_KEPT, said)


if __name__ == "__main__":
    unittest.main()
