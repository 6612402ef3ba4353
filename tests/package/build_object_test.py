"""The builder's build object, as tables: the command line parsed once into each command's frozen
record (the options that the build and the image share, the image's application directory from
the server script's path, the refusals), the component records made from the files' provenance
(each kind with its name, version, licence, digest, package URL and files), each file's package
as the provenance attributes it, the SBOM's package of the image's trust store, the summary's
lines of the service and of the licences that the packages declare, the build's epoch as it is
read, and a file replaced whole or not at all.

    build_object_test.py PACKAGING_DIR CACHE_DIR
"""

import contextlib
import dataclasses
import hashlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
from trees import write  # noqa: E402
import atomic  # noqa: E402
import command_line  # noqa: E402
import components  # noqa: E402
import identity  # noqa: E402
import licences  # noqa: E402
import spdx  # noqa: E402
import summary  # noqa: E402
from debian_lock import Record  # noqa: E402
from errors import BuildError  # noqa: E402
from dependencies import Source  # noqa: E402
from layout import Layout  # noqa: E402
from provenance import APPLICATION, PROJECT, Provenance  # noqa: E402

# A contract as CMake writes it for the build, with the paths of a service of its own.
LAYOUT = Layout(
    launcher_name="movra-server", init_path="movra-init", interpreter_path="runtime/bin/python3",
    server_script_path="srv/V2/scripts/server_cli.py", runtime_interpreter="libexec/python3",
    runtime_loader="libc/python3", runtime_c_library_need="libc/needs", runtime_gconv_variable="_PKG_GCONV",
    c_library_gconv_variable="GCONV_PATH", runtime_gconv_directory="libc/gconv",
    runpath_of_interpreter="$ORIGIN/../lib", runpath_of_extension="$ORIGIN/../..", runpath_of_library="$ORIGIN",
    package_c_library_directory="libc", loader_inhibit_cache_option="--inhibit-cache",
    loader_library_path_option="--library-path", loader_argv0_option="--argv0",
    host_loaders={"x86_64": "/lib64/ld-linux-x86-64.so.2"}, c_library_name="libc.so.6", image_user=65534,
    image_home="/home/movra")
CONTRACT_DIR = tempfile.TemporaryDirectory()
CONTRACT = os.path.join(CONTRACT_DIR.name, "contract.json")
with open(CONTRACT, "w") as contract_file:
    json.dump(dataclasses.asdict(LAYOUT), contract_file)
PATHS = ["--contract", CONTRACT]
SERVICE = ["--epoch-file", "epoch", "--app-version", "1.2", "--jobs", "3"]
BUILD = ["build", "--launcher", "bin/launcher", "--server-script", "demo.py", "--lock", "the.lock", "--cache", "cache",
         "--package-dir", "out/pkg", "--tarball", "out/pkg.tar.gz", "--runtime-entry", "bin/entry", "--init", "bin/init",
         "--license", "LICENSE", "--sbom", "out/pkg.spdx.json", "--launcher-version", "2.0",
         "--platform", "linux-x86_64", *PATHS, *SERVICE]
IMAGE = ["image", "--tarball", "a.tar.gz", "--sbom", "a.spdx.json", "--architecture", "amd64",
         "--tarball", "b.tar.gz", "--sbom", "b.spdx.json", "--architecture", "arm64", "--revision-file", "revision",
         "--title", "T", "--reference", "svc:1.2", "--argument=--port", "--argument=8080", "--port", "8080",
         "--health-path", "/health", "--layout", "layout", "--archive", "layout.oci.tar",
         "--digest-file", "layout.digest", *PATHS, *SERVICE]


def refused(arguments):
    """argparse's message for `arguments`, which it refuses."""
    said = io.StringIO()
    with contextlib.redirect_stderr(said), unittest.TestCase().assertRaises(SystemExit):
        command_line.parse(arguments)
    return said.getvalue()


class CommandLine(unittest.TestCase):
    def test_each_command_has_a_record_of_its_own(self):
        cases = [
            (["epoch", "--source-dir", "src", "--output", "out"], command_line.Epoch,
             {"source_dir": "src", "output": "out"}),
            (["lock", "--lock", "l", "--cache", "c", "--release", "trixie", "--architecture", "arm64",
              "--debian-package", "python3-flask", "--debian-package", "python3-lxml"], command_line.RefreshLock,
             {"release": "trixie", "debian_package": ("python3-flask", "python3-lxml")}),
            (["fetch", "--lock", "l", "--cache", "c"], command_line.Fetch, {"strict_lock": False}),
            (["audit", "--cache", "c", "--lock", "a", "--lock", "b"], command_line.Audit,
             {"lock": ("a", "b"), "toolchain_lock": (), "tracker": None}),
            (["libraries", "--cache", "c"], command_line.Libraries, {"cache": "c"}),
            (BUILD, command_line.Build,
             {"server_script": "demo.py", "app_dir": None, "jobs": 3, "app_license": "NOASSERTION",
              "name": "movra-server", "debian_package": (), "revision_file": None, "no_venv_wheels": False}),
            (BUILD + ["--debian-package", "python3-flask", "--no-venv-wheels", "--revision-file", "r"],
             command_line.Build, {"debian_package": ("python3-flask",), "no_venv_wheels": True, "revision_file": "r"}),
            (IMAGE, command_line.Image,
             {"tarball": ("a.tar.gz", "b.tar.gz"), "architecture": ("amd64", "arm64"), "trust_store": (),
              "argument": ("--port", "8080"), "port": 8080, "jobs": 3, "contract": LAYOUT,
              "manifest": None, "source_url": ""}),
        ]
        for arguments, kind, expected in cases:
            with self.subTest(command=arguments[0], arguments=arguments[1:4]):
                options = command_line.parse(arguments)
                self.assertIs(type(options), kind)
                self.assertEqual({name: getattr(options, name) for name in expected}, expected)
                with self.assertRaises(dataclasses.FrozenInstanceError):
                    setattr(options, next(iter(expected)), None)

    def test_the_build_and_the_image_lay_out_the_package_from_the_contract(self):
        self.assertEqual(command_line.parse(BUILD).layout, LAYOUT)
        # The image's application directory is the first component of the script's path.
        self.assertEqual(command_line.parse(IMAGE).contract.app, "srv")

    def test_what_the_command_line_refuses(self):
        cases = [
            # (arguments, words of the refusal)
            (BUILD + ["--release", "bookworm"], "--release and --architecture go together"),
            (BUILD + ["--architecture", "amd64"], "--release and --architecture go together"),
            (BUILD + ["--app-dir", "srv"], "not allowed with argument --server-script"),
            # The image takes the application's directory from the script's path, and no --app.
            (IMAGE + ["--app", "srv"], "unrecognized arguments: --app srv"),
            ([argument for argument in IMAGE if argument != "--revision-file" and argument != "revision"],
             "the following arguments are required: --revision-file"),
            ([argument for argument in BUILD if argument not in PATHS],
             "the following arguments are required: --contract"),
            # The contract's words are no options of their own.
            (BUILD + ["--launcher-name", "movra-server"], "unrecognized arguments: --launcher-name"),
        ]
        for arguments, words in cases:
            with self.subTest(words=words):
                self.assertIn(words, refused(arguments))


def record(name, version):
    return Record(name, version, "amd64", hashlib.sha256(name.encode()).hexdigest())


class Components(unittest.TestCase):
    SERVICE = components.Service("notes", "3.1", "MIT", "movra-server", "2.0")

    def test_each_package_that_gave_files_is_one_record_of_its_kind(self):
        with tempfile.TemporaryDirectory() as directory:
            wheel_file = os.path.join(directory, "Flask-3.0.0-py3-none-any.whl")
            with open(wheel_file, "wb") as file:
                file.write(b"a wheel")
            flask = Source("Flask-3.0.0-py3-none-any.whl", "Flask", "3.0.0", licence="BSD-3-Clause",
                           archive=wheel_file, replaces="python3-flask 2.2.2-3")
            libc, zlib = record("libc6", "2.36-9"), record("zlib1g", "1:1.2.13")
            declared = licences.Declared()
            declared.add("libc6", ("LGPL-2.1-or-later", ""))
            declared.add("zlib1g", (licences.NOASSERTION, "its copyright file names no licence"))
            attributed = {
                "runtime/lib/libz.so.1": "zlib1g",
                "runtime/libc/libc.so.6": "libc6",
                "runtime/libc/python3": "libc6",
                "runtime/lib/python3/dist-packages/flask/app.py": "pypi:flask",
                "srv/V2/scripts/server_cli.py": APPLICATION,
                "movra-server": PROJECT,
            }
            purls = {libc: "pkg:deb/debian/libc6@2.36-9?arch=amd64", zlib: "pkg:deb/debian/zlib1g@1:1.2.13"}
            made = components.shipped(attributed, [libc, zlib, record("unshipped", "1")], declared, [flask], purls,
                                      self.SERVICE)
        expected = [
            # (kind, key, name, version, licence, digest, purl, files, why, comment, origin)
            (components.SERVICE, APPLICATION, "notes", "3.1", "MIT", None, "pkg:generic/notes@3.1",
             ("srv/V2/scripts/server_cli.py",), "", "", APPLICATION),
            (components.DEBIAN, "libc6", "libc6", "2.36-9", "LGPL-2.1-or-later", libc.sha256, purls[libc],
             ("runtime/libc/libc.so.6", "runtime/libc/python3"), "", "", "libc6"),
            (components.LAUNCHER, PROJECT, "movra-server", "2.0", components.PROJECT_LICENCE, None,
             "pkg:generic/movra-server@2.0", ("movra-server",), "", "", PROJECT),
            (components.WHEEL, "pypi:flask", "Flask", "3.0.0", "BSD-3-Clause", hashlib.sha256(b"a wheel").hexdigest(),
             "pkg:pypi/flask@3.0.0", ("runtime/lib/python3/dist-packages/flask/app.py",), "",
             "in place of Debian package python3-flask 2.2.2-3", "Flask-3.0.0-py3-none-any.whl"),
            (components.DEBIAN, "zlib1g", "zlib1g", "1:1.2.13", licences.NOASSERTION, zlib.sha256, purls[zlib],
             ("runtime/lib/libz.so.1",), "its copyright file names no licence", "", "zlib1g"),
        ]
        self.assertEqual([dataclasses.astuple(component) for component in made], expected)
        self.assertEqual([component.supplier for component in made],
                         ["NOASSERTION", "Organization: Debian", "NOASSERTION", "NOASSERTION", "Organization: Debian"])

    def test_a_package_of_no_known_licence_fails_where_it_gave_files(self):
        with self.assertRaises(KeyError):
            components.shipped({"runtime/lib/libz.so.1": "zlib1g"}, [record("zlib1g", "1")], licences.Declared(),
                               [], {record("zlib1g", "1"): "pkg:deb/debian/zlib1g@1"}, self.SERVICE)

    def test_the_toolchain_and_the_summary_lines_of_its_licences(self):
        gcc, binutils = record("gcc-12", "12.2.0-14"), record("binutils", "2.40-2")
        declared = licences.Declared()
        declared.add("gcc-12", ("GPL-3.0-or-later", ""))
        declared.add("binutils", (licences.NOASSERTION, "the download cache lacks its .deb"))
        purls = {gcc: "pkg:deb/debian/gcc-12", binutils: "pkg:deb/debian/binutils"}
        tools = components.build_tools([gcc, binutils], declared, purls)
        self.assertEqual([(tool.kind, tool.name, tool.licence, tool.digest, tool.purl, tool.files) for tool in tools], [
            (components.BUILD_TOOL, "binutils", licences.NOASSERTION, binutils.sha256, "pkg:deb/debian/binutils", ()),
            (components.BUILD_TOOL, "gcc-12", "GPL-3.0-or-later", gcc.sha256, "pkg:deb/debian/gcc-12", ()),
        ])
        self.assertEqual(summary.without_licence(tools), [
            "  1 of 2 without a declared licence (NOASSERTION):",
            "    binutils: the download cache lacks its .deb",
        ])
        self.assertEqual(summary.without_licence(tools[1:]), ["  0 of 1 without a declared licence (NOASSERTION)"])


class Attribution(unittest.TestCase):
    def test_each_file_goes_to_its_package_the_applications_to_the_service(self):
        with tempfile.TemporaryDirectory() as staging:
            provenance = Provenance()
            cases = [
                # (relative path, the package it was recorded under or None, the package it is given to)
                ("movra-server", PROJECT, PROJECT),
                ("runtime/libc/needs", None, PROJECT),  # the build writes it
                ("runtime/lib/libz.so.1", "zlib1g", "zlib1g"),
                ("runtime/lib/python3/dist-packages/flask/app.py", "pypi:flask", "pypi:flask"),
                # Bytecode goes with its module.
                ("runtime/lib/python3/dist-packages/flask/__pycache__/app.cpython-311.pyc", None, "pypi:flask"),
                # The demo's script is copied as the project's, yet it is the service's file.
                ("srv/V2/scripts/server_cli.py", PROJECT, APPLICATION),
                ("srv/data/notes.txt", None, APPLICATION),
                ("srvices.txt", "zlib1g", "zlib1g"),  # not below the application's directory
            ]
            for relative, recorded, _ in cases:
                path = write(staging, relative)
                if recorded is not None:
                    provenance.record(path, recorded)
            attributed = provenance.attribute(staging, ["runtime/libc/needs"], "srv")
            self.assertEqual(attributed, {relative: given for relative, _, given in cases})
            write(staging, "runtime/lib/stray.so")
            with self.assertRaisesRegex(BuildError, "no package is known to have given runtime/lib/stray.so"):
                provenance.attribute(staging, ["runtime/libc/needs"], "srv")


class Sbom(unittest.TestCase):
    SERVICE = components.Service("notes", "3.1", "MIT", "movra-server", "2.0")

    def document(self, trust_store):
        with tempfile.TemporaryDirectory() as staging:
            write(staging, "movra-server", "the launcher")
            write(staging, "srv/app.py", "print()")
            shipped = components.shipped({"movra-server": PROJECT, "srv/app.py": APPLICATION}, [],
                                         licences.Declared(), [], {}, self.SERVICE)
            target = os.path.join(staging, "sbom.spdx.json")
            spdx.write_sbom(staging, target, shipped, [], [], trust_store, self.SERVICE, "linux-x86_64", 1700000000)
            with open(target) as file:
                return json.load(file)

    def test_the_trust_store_is_a_package_of_the_image_that_the_service_relates_to(self):
        store = components.Component(components.IMAGE, "ca-certificates", "ca-certificates", "20230311",
                                     "MPL-2.0 AND LicenseRef-certificates", "ab" * 32,
                                     "pkg:deb/debian/ca-certificates@20230311", comment="the image's bundle")
        cases = [
            # (the trust store, the packages of the image, the relationships to them, the licences described)
            (None, [], [], []),
            (store, [{
                "SPDXID": "SPDXRef-ImagePackage-ca-certificates", "name": "ca-certificates",
                "versionInfo": "20230311", "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
                "licenseDeclared": "MPL-2.0 AND LicenseRef-certificates", "copyrightText": "NOASSERTION",
                "checksums": [{"algorithm": "SHA256", "checksumValue": "ab" * 32}],
                "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                  "referenceLocator": "pkg:deb/debian/ca-certificates@20230311"}],
                "comment": "the image's bundle"}],
             [{"spdxElementId": "SPDXRef-Package-notes", "relationshipType": "OTHER",
               "relatedSpdxElement": "SPDXRef-ImagePackage-ca-certificates",
               "comment": "the container image's trust store"}],
             ["LicenseRef-certificates"]),
        ]
        for trust_store, packages, relationships, described in cases:
            with self.subTest(trust_store=trust_store is not None):
                document = self.document(trust_store)
                self.assertEqual([package for package in document["packages"]
                                  if package["SPDXID"].startswith("SPDXRef-ImagePackage-")], packages)
                self.assertEqual([relationship for relationship in document["relationships"]
                                  if relationship["relationshipType"] == "OTHER"], relationships)
                self.assertEqual([info["licenseId"] for info in document.get("hasExtractedLicensingInfos", [])],
                                 described)
                # The service's and the launcher's packages are there either way, each once.
                self.assertEqual(sorted(package["SPDXID"] for package in document["packages"]),
                                 sorted(["SPDXRef-Package-notes", "SPDXRef-Launcher-movra-server",
                                         *(package["SPDXID"] for package in packages)]))


class ServiceLines(unittest.TestCase):
    def test_the_service_and_what_its_directory_left_out(self):
        service = components.Service("notes", "3.1", "MIT", "movra-server", "2.0")
        cases = [
            # (revision, application's directory, left out, lines)
            ("", None, {}, ["Service: notes 3.1, licence MIT, revision unknown"]),
            ("c1b3c95", "/src/notes", {}, ["Service: notes 3.1, licence MIT, revision c1b3c95",
                                           "Left out of /src/notes:", "  nothing"]),
            ("c1b3c95", "/src/notes", {".env": "a secret", "cache/": "the ignore file's line 2"},
             ["Service: notes 3.1, licence MIT, revision c1b3c95", "Left out of /src/notes:",
              "  .env  (a secret)", "  cache/  (the ignore file's line 2)"]),
        ]
        for revision, app_dir, left_out, lines in cases:
            with self.subTest(revision=revision, app_dir=app_dir, left_out=left_out):
                self.assertEqual(summary.service_lines(service, revision, app_dir, left_out), lines)


class Epoch(unittest.TestCase):
    def test_the_epoch_is_read_as_seconds_or_refused_in_one_line(self):
        cases = [
            # (the file's text, the epoch; None where it is refused)
            ("1797858163\n", 1797858163),
            (" 0 \n", 0),
            ("", None),
            ("12x\n", None),
            ("-1\n", None),
            ("1.5\n", None),
        ]
        for text, epoch in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, "source-date-epoch")
                with open(path, "w") as file:
                    file.write(text)
                if epoch is None:
                    with self.assertRaisesRegex(BuildError, "is no time in seconds"):
                        identity.epoch_of(path)
                else:
                    self.assertEqual(identity.epoch_of(path), epoch)


class ReplacedWhole(unittest.TestCase):
    def test_a_failure_leaves_the_old_file_and_no_partial_one(self):
        cases = [
            # (unique, the partial file's name while it is written)
            (False, "target.partial"),
            (True, f"target.{os.getpid()}.partial"),
        ]
        for unique, partial in cases:
            with self.subTest(unique=unique), tempfile.TemporaryDirectory() as directory:
                target = os.path.join(directory, "target")
                atomic.replace_with(target, b"old", unique)
                with self.assertRaises(OSError):
                    with atomic.replacing(target, unique) as file:
                        file.write(b"half")
                        self.assertEqual(sorted(os.listdir(directory)), sorted(["target", partial]))
                        raise OSError("the disk is full")
                self.assertEqual(os.listdir(directory), ["target"])
                with open(target, "rb") as file:
                    self.assertEqual(file.read(), b"old")
                atomic.replace_with(target, b"new", unique)
                self.assertEqual(os.listdir(directory), ["target"])
                with open(target, "rb") as file:
                    self.assertEqual(file.read(), b"new")


if __name__ == "__main__":
    unittest.main()
