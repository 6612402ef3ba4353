"""The builder's command line, parsed once: each command's options as a frozen, typed record,
the options that two commands share declared once."""

from __future__ import annotations

import argparse
import dataclasses
import os
from typing import Any, TypeVar, Union

from layout import Layout
from layout import read as read_layout


@dataclasses.dataclass(frozen=True)
class Epoch:
    source_dir: str
    output: str


@dataclasses.dataclass(frozen=True)
class RefreshLock:
    lock: str
    cache: str
    release: str
    architecture: str
    debian_package: tuple[str, ...]


@dataclasses.dataclass(frozen=True)
class ToolchainLock:
    lock: str
    cache: str
    build_architecture: str
    target_architecture: str


@dataclasses.dataclass(frozen=True)
class BuildRoot:
    lock: str
    cache: str
    strict_lock: bool
    root: str
    as_built: str


@dataclasses.dataclass(frozen=True)
class Fetch:
    lock: str
    cache: str
    strict_lock: bool


@dataclasses.dataclass(frozen=True)
class Audit:
    cache: str
    lock: tuple[str, ...]
    toolchain_lock: tuple[str, ...]
    build_lock: tuple[str, ...]
    tracker: str | None
    osv: str | None
    wheel_dir: str | None
    openvex: str | None
    sbom: str | None


@dataclasses.dataclass(frozen=True)
class Libraries:
    cache: str


@dataclasses.dataclass(frozen=True)
class Image:
    """`package.py image`: one tarball, SBOM and architecture per platform, in that order."""

    tarball: tuple[str, ...]
    sbom: tuple[str, ...]
    architecture: tuple[str, ...]
    trust_store: tuple[str, ...]
    epoch_file: str
    revision_file: str
    source_url: str
    title: str
    app_version: str
    reference: str
    argument: tuple[str, ...]
    port: int
    health_path: str
    manifest: str | None
    manifest_template: str | None
    deployment_name: str | None
    contract: Layout
    jobs: int
    layout: str
    archive: str
    digest_file: str


@dataclasses.dataclass(frozen=True)
class Build:
    """`package.py build`: what the package is made of, where it goes, and how it is laid out."""

    launcher: str
    server_script: str | None  # one of the two
    app_dir: str | None
    lock: str
    compiler_lock: str | None
    cache: str
    strict_lock: bool
    release: str | None
    architecture: str | None
    strict_licences: bool
    wheel_dir: str | None
    requirements: str | None
    no_venv_wheels: bool
    debian_package: tuple[str, ...]
    epoch_file: str
    package_dir: str
    tarball: str
    runtime_entry: str
    init: str
    build_tools: str | None
    license: str
    sbom: str
    trust_store: str | None
    name: str
    app_version: str
    app_license: str
    revision_file: str | None
    launcher_version: str
    platform: str
    patchelf: str
    jobs: int
    layout: Layout


@dataclasses.dataclass(frozen=True)
class ImageTrust:
    """`package.py image-trust`: the files that make an engine take the image only signed."""

    repository: str
    lookaside: str
    key_path: str
    out: str
    name: str


@dataclasses.dataclass(frozen=True)
class SignImage:
    """`package.py sign-image`: the image pushed, signed by a key of the user's GnuPG."""

    layout: str
    reference: str | None
    sign_by: str
    to: str
    signatures: str
    passphrase_file: str | None
    no_tls_verify: bool


@dataclasses.dataclass(frozen=True)
class Release:
    """`package.py release`: the artifacts, the images with their digests' files, the locks by
    their role (ROLE=FILE), the cache variables that decide the bytes (NAME=VALUE)."""

    cache: str
    key: str
    output: str
    name: str
    version: str
    preset: str
    artifact: tuple[str, ...]
    image: tuple[tuple[str, str], ...]
    lock: tuple[str, ...]
    toolchain_lock: str
    setting: tuple[str, ...]
    list_setting: tuple[str, ...]
    path_setting: tuple[str, ...]
    source_dir: str
    source_url: str
    revision_file: str | None
    app_dir_set: bool
    epoch_file: str


@dataclasses.dataclass(frozen=True)
class ReleaseKey:
    key: str


@dataclasses.dataclass(frozen=True)
class SystemPackage:
    """`package.py system-package`: the package as a .deb or an .rpm that installs it as a service."""

    format: str
    package_dir: str
    name: str
    app_version: str
    architecture: str
    epoch_file: str
    output: str
    title: str
    license: str
    contract: Layout
    port: int
    health_path: str
    argument: tuple[str, ...]


@dataclasses.dataclass(frozen=True)
class AptRepository:
    """`package.py apt-repository`: an apt repository of .debs, its InRelease signed."""

    deb: tuple[str, ...]
    key: str
    gnupg_home: str | None
    output: str
    suite: str
    component: str
    architecture: str


Options = Union[Epoch, RefreshLock, ToolchainLock, BuildRoot, Fetch, Audit, Libraries, Image, Build, ImageTrust,
                SignImage, Release, ReleaseKey, SystemPackage, AptRepository]
Record = TypeVar("Record", Epoch, RefreshLock, ToolchainLock, BuildRoot, Fetch, Audit, Libraries, Image, Build,
                 ImageTrust, SignImage, Release, ReleaseKey, SystemPackage, AptRepository)


def typed(kind: type[Record], parsed: argparse.Namespace, **given: Any) -> Record:
    """The record of `kind` from what argparse parsed: a field by the option's name, a list as a
    tuple; `given` are the fields made of several options."""
    values: dict[str, Any] = dict(given)
    for field in dataclasses.fields(kind):
        if field.name not in values:
            value = getattr(parsed, field.name)
            values[field.name] = tuple(value) if isinstance(value, list) else value
    return kind(**values)


def add_contract(parser: argparse.ArgumentParser) -> None:
    """The build's contract (layout.py): where the package's programs lie in it, which the build
    lays out and the image starts, and the words the runtime shares with the entry program."""
    parser.add_argument("--contract", required=True)


def add_service(parser: argparse.ArgumentParser, revision_required: bool) -> None:
    """The service's version and revision, the files' time, and how many jobs compress."""
    parser.add_argument("--epoch-file", required=True)
    parser.add_argument("--revision-file", required=revision_required)
    parser.add_argument("--app-version", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)


def parser() -> argparse.ArgumentParser:
    """Every option whole: an abbreviation would let an option that a command no longer takes
    (the image's old --app) pass for another (--app-version)."""
    top = argparse.ArgumentParser(prog="package.py", allow_abbrev=False)
    commands = top.add_subparsers(dest="command", required=True)
    epoch = commands.add_parser("epoch", allow_abbrev=False)
    epoch.add_argument("--source-dir", required=True)
    epoch.add_argument("--output", required=True)
    lock = commands.add_parser("lock", allow_abbrev=False)
    lock.add_argument("--lock", required=True)
    lock.add_argument("--cache", required=True)
    lock.add_argument("--release", required=True)
    lock.add_argument("--architecture", required=True)
    lock.add_argument("--debian-package", action="append", default=[])
    toolchain_lock = commands.add_parser("toolchain-lock", allow_abbrev=False)
    toolchain_lock.add_argument("--lock", required=True)
    toolchain_lock.add_argument("--cache", required=True)
    toolchain_lock.add_argument("--build-architecture", required=True)
    toolchain_lock.add_argument("--target-architecture", required=True)
    build_root = commands.add_parser("build-root", allow_abbrev=False)
    build_root.add_argument("--lock", required=True)
    build_root.add_argument("--cache", required=True)
    build_root.add_argument("--strict-lock", action="store_true")
    build_root.add_argument("--root", required=True)
    build_root.add_argument("--as-built", required=True)
    fetch = commands.add_parser("fetch", allow_abbrev=False)
    fetch.add_argument("--lock", required=True)
    fetch.add_argument("--cache", required=True)
    fetch.add_argument("--strict-lock", action="store_true")
    audit = commands.add_parser("audit", allow_abbrev=False)
    audit.add_argument("--cache", required=True)
    audit.add_argument("--lock", action="append", required=True)
    audit.add_argument("--toolchain-lock", action="append", default=[])
    audit.add_argument("--build-lock", action="append", default=[])
    audit.add_argument("--tracker")
    audit.add_argument("--osv")
    audit.add_argument("--wheel-dir")
    audit.add_argument("--openvex")
    audit.add_argument("--sbom")
    image = commands.add_parser("image", allow_abbrev=False)
    image.add_argument("--tarball", action="append", required=True)
    image.add_argument("--sbom", action="append", required=True)
    image.add_argument("--architecture", action="append", required=True)
    image.add_argument("--trust-store", action="append", default=[])
    add_service(image, revision_required=True)
    add_contract(image)
    image.add_argument("--source-url", default="")
    image.add_argument("--title", required=True)
    image.add_argument("--reference", required=True)
    # Written --argument=ARG, so that an argument may begin with a dash.
    image.add_argument("--argument", action="append", default=[])
    image.add_argument("--port", type=int, required=True)
    image.add_argument("--health-path", required=True)
    image.add_argument("--manifest")
    image.add_argument("--manifest-template")
    image.add_argument("--deployment-name")
    image.add_argument("--layout", required=True)
    image.add_argument("--archive", required=True)
    image.add_argument("--digest-file", required=True)
    trust = commands.add_parser("image-trust", allow_abbrev=False)
    trust.add_argument("--repository", required=True)
    trust.add_argument("--lookaside", required=True)
    trust.add_argument("--key-path", required=True)
    trust.add_argument("--out", required=True)
    trust.add_argument("--name", required=True)
    sign = commands.add_parser("sign-image", allow_abbrev=False)
    sign.add_argument("--layout", required=True)
    sign.add_argument("--reference")
    sign.add_argument("--sign-by", required=True)
    sign.add_argument("--to", required=True)
    sign.add_argument("--signatures", required=True)
    sign.add_argument("--passphrase-file")
    sign.add_argument("--no-tls-verify", action="store_true")
    release = commands.add_parser("release", allow_abbrev=False)
    release.add_argument("--cache", required=True)
    release.add_argument("--key", required=True)
    release.add_argument("--output", required=True)
    release.add_argument("--name", required=True)
    release.add_argument("--version", required=True)
    release.add_argument("--preset", required=True)
    release.add_argument("--artifact", action="append", default=[])
    release.add_argument("--image", nargs=2, action="append", default=[], metavar=("ARCHIVE", "DIGESTS"))
    release.add_argument("--lock", action="append", default=[])
    release.add_argument("--toolchain-lock", required=True)
    release.add_argument("--setting", action="append", default=[])
    release.add_argument("--list-setting", action="append", default=[])
    release.add_argument("--path-setting", action="append", default=[])
    release.add_argument("--source-dir", required=True)
    release.add_argument("--source-url", default="")
    release.add_argument("--revision-file")
    release.add_argument("--app-dir-set", action="store_true")
    release.add_argument("--epoch-file", required=True)
    release_key = commands.add_parser("release-key", allow_abbrev=False)
    release_key.add_argument("--key", required=True)
    system = commands.add_parser("system-package", allow_abbrev=False)
    system.add_argument("--format", choices=("deb", "rpm"), required=True)
    system.add_argument("--package-dir", required=True)
    system.add_argument("--name", required=True)
    system.add_argument("--app-version", required=True)
    system.add_argument("--architecture", required=True)
    system.add_argument("--epoch-file", required=True)
    system.add_argument("--output", required=True)
    system.add_argument("--title", required=True)
    system.add_argument("--license", default="NOASSERTION")
    add_contract(system)
    system.add_argument("--port", type=int, required=True)
    system.add_argument("--health-path", required=True)
    # Written --argument=ARG, so that an argument may begin with a dash.
    system.add_argument("--argument", action="append", default=[])
    apt = commands.add_parser("apt-repository", allow_abbrev=False)
    apt.add_argument("--deb", action="append", required=True)
    apt.add_argument("--key", required=True)
    apt.add_argument("--gnupg-home")
    apt.add_argument("--output", required=True)
    apt.add_argument("--suite", default="stable")
    apt.add_argument("--component", default="main")
    apt.add_argument("--architecture", required=True)
    libraries = commands.add_parser("libraries", allow_abbrev=False)
    libraries.add_argument("--cache", required=True)
    build = commands.add_parser("build", allow_abbrev=False)
    build.add_argument("--launcher", required=True)
    app = build.add_mutually_exclusive_group(required=True)
    app.add_argument("--server-script")
    app.add_argument("--app-dir")
    build.add_argument("--lock", required=True)
    build.add_argument("--compiler-lock")
    build.add_argument("--cache", required=True)
    build.add_argument("--strict-lock", action="store_true")
    build.add_argument("--release")
    build.add_argument("--architecture")
    build.add_argument("--strict-licences", action="store_true")
    build.add_argument("--wheel-dir")
    build.add_argument("--requirements")
    build.add_argument("--no-venv-wheels", action="store_true")
    build.add_argument("--debian-package", action="append", default=[])
    add_service(build, revision_required=False)
    add_contract(build)
    build.add_argument("--package-dir", required=True)
    build.add_argument("--tarball", required=True)
    build.add_argument("--runtime-entry", required=True)
    build.add_argument("--init", required=True)
    build.add_argument("--build-tools")
    build.add_argument("--license", required=True)
    build.add_argument("--sbom", required=True)
    build.add_argument("--trust-store")
    build.add_argument("--name", default="movra-server")
    build.add_argument("--app-license", default="NOASSERTION")
    build.add_argument("--launcher-version", required=True)
    build.add_argument("--platform", required=True)
    build.add_argument("--patchelf", default="patchelf")
    return top


def parse(arguments: list[str]) -> Options:
    top = parser()
    parsed = top.parse_args(arguments)
    command: str = parsed.command
    if command == "build":
        if (parsed.release is None) != (parsed.architecture is None):
            top.error("build: --release and --architecture go together")
        return typed(Build, parsed, layout=read_layout(parsed.contract))
    if command == "epoch":
        return typed(Epoch, parsed)
    if command == "lock":
        return typed(RefreshLock, parsed)
    if command == "toolchain-lock":
        return typed(ToolchainLock, parsed)
    if command == "build-root":
        return typed(BuildRoot, parsed)
    if command == "fetch":
        return typed(Fetch, parsed)
    if command == "audit":
        return typed(Audit, parsed)
    if command == "image":
        return typed(Image, parsed, contract=read_layout(parsed.contract))
    if command == "image-trust":
        return typed(ImageTrust, parsed)
    if command == "sign-image":
        return typed(SignImage, parsed)
    if command == "release":
        return typed(Release, parsed, image=tuple((archive, digests) for archive, digests in parsed.image))
    if command == "release-key":
        return typed(ReleaseKey, parsed)
    if command == "system-package":
        return typed(SystemPackage, parsed, contract=read_layout(parsed.contract))
    if command == "apt-repository":
        return typed(AptRepository, parsed)
    return typed(Libraries, parsed)
