"""Assembles the self-contained server package and its tarball.

    package.py epoch --source-dir DIR --output FILE
        Writes the time that the package's files carry: SOURCE_DATE_EPOCH when set, else the time
        of the source tree's last commit. FILE is rewritten only when the value changes, so a
        build depends on it without running again at every call.

    package.py build --lock FILE --cache DIR [--strict-lock] [--strict-licences] [--compiler-lock FILE]
                     [--release R --architecture A]
                     --contract FILE --launcher FILE --init FILE --runtime-entry FILE
                     --server-script FILE | --app-dir DIR
                     [--wheel-dir DIR [--requirements FILE]] [--debian-package NAME ...] [--no-venv-wheels]
                     --epoch-file FILE --package-dir DIR --tarball FILE --sbom FILE
                     --license FILE [--name NAME] --app-version V [--app-license EXPR]
                     [--revision-file FILE] --launcher-version LV --platform P
                     [--patchelf FILE] [--jobs N] [--build-tools FILE] [--trust-store FILE]
        Lays out DIR (made afresh) from the launcher, the image's init, the runtime's entry
        program, a CPython made from the Debian packages of the lock (debian_lock.py), the
        application and its dependencies (dependencies.py), then writes the tarball, its .sha256
        and the SBOM (spdx.py).
        The --contract file, which CMake writes from cmake/contract.cmake, names where each part
        goes and the words that the runtime shares with the entry program (layout.py).
        NAME, V and EXPR (an SPDX expression, NOASSERTION by default) are the service's: the SBOM's
        document and top package take them, and the summary with the revision that FILE holds.
        The launcher (named as the contract says, version LV) is a package of its own under the
        project's licence (FILE of --license), which the service's contains. Of DIR, only what
        app_files.py selects goes in; the summary lists what was left out.
        With R and A, the lock must be for release R on A. A root of the lock that is neither the
        runtime's nor a --debian-package, yet puts modules into the package, is told (refused with
        --strict-lock).
        --build-tools names the toolchain that made the launcher, the init and the entry program,
        in a lock's form (build-root's --as-built): the SBOM lists them as those files' build tools.
        --requirements FILE installs, of the --wheel-dir wheels, exactly those that FILE pins with
        their hashes (requirements.py); --no-venv-wheels leaves pip's and setuptools' wheels out.
        --trust-store writes the container image's trust store, made from the lock's
        ca-certificates (trust_store.py), to FILE, and names that package in the SBOM.

    package.py lock --lock FILE --cache DIR --release R --architecture A [--debian-package NAME ...]
        Writes the lock anew from what the archive serves now, and says what changed.

    package.py toolchain-lock --lock FILE --cache DIR --build-architecture A --target-architecture T
        Writes the lock of the toolchain that makes the shipped programs for T on an A machine
        anew from what the archive serves now (build_root.py), and says what changed.

    package.py build-root --lock FILE --cache DIR [--strict-lock] --root LINK --as-built FILE
        Makes the toolchain's root in the cache from the lock's packages when the cache lacks it,
        and again, saying which entry differs, when it is not as its manifest records it (checked
        at every call); points LINK at it and LINK.manifest at its manifest, and writes the
        packages that went in to FILE, in a lock's form.

    package.py fetch --lock FILE --cache DIR [--strict-lock]
        Fetches the lock's packages into the cache as a build does, and lists what went in.

    package.py audit --cache DIR --lock FILE... [--toolchain-lock FILE...] [--build-lock FILE...]
                     [--tracker FILE] [--osv DIR] [--wheel-dir DIR] [--openvex FILE] [--sbom FILE]
        Compares every package of the locks with the newest version the archive serves for its
        release (the release, -updates and -security), reads the newer .debs' changelogs, and
        reports each package that is behind, with the CVE ids of the changelog's entries since the
        locked version; with the security tracker's JSON file or an OSV directory, the CVEs that
        they give for the shipped versions and the wheels. The --lock packages ship (those that
        the SBOM names, once it is built), and so do the toolchain's that are linked into the
        shipped programs; the rest only build. Writes the
        findings as OpenVEX to FILE, and fails when a shipped package is behind a security update
        (audit.py).

    package.py image (--tarball FILE --sbom FILE --architecture A [--trust-store FILE])... --epoch-file FILE
                     --revision-file FILE [--source-url URL] --title T --app-version V
                     --reference NAME:TAG --contract FILE
                     [--argument=ARG ...] --port N --health-path P [--jobs N]
                     --layout DIR --archive FILE --digest-file FILE
                     [--manifest FILE --manifest-template FILE --deployment-name D]
        Writes the packages' OCI image from scratch (image.py): the layout, its oci-archive, and
        the image index's digest, and, from the template, the Kubernetes Deployment of the image
        (deployment.py). Its layers are the runtime, the dependencies and the application
        (layers.py), compressed in N jobs; their compressed pieces are kept in DIR.pieces. Its
        entrypoint is the package's init with the launcher as the program that the init starts,
        the ARGs its default arguments; the contract (as for build) names them, the image's user
        and its home. Every package must hold the first's application (same_application.py): its
        name, version and the files of its directory, the first component of the contract's
        server script path.
    package.py image-trust --repository HOST/PATH --lookaside URL --key-path FILE --out DIR --name NAME
    package.py sign-image --layout DIR [--reference NAME:TAG] --sign-by FINGERPRINT
                          --to HOST/PATH:TAG --signatures DIR [--passphrase-file FILE] [--no-tls-verify]
        Write the policy.json and registries.d file that make an engine take the image's repository
        only signed by the release key, and push the image signed by it (image_signing.py).
    package.py release --cache DIR --key FILE --output DIR --name NAME --version V --preset P
                       [--artifact FILE ...] [--image ARCHIVE DIGESTS ...] [--lock ROLE=FILE ...]
                       --toolchain-lock FILE [--setting NAME=VALUE ...] [--list-setting NAME=VALUES ...]
                       [--path-setting NAME=PATH ...] --source-dir DIR
                       [--source-url URL] [--revision-file FILE] [--app-dir-set] --epoch-file FILE
        Writes DIR afresh: the artifacts and image archives, NAME-V.intoto.jsonl (the provenance
        of their build, signed with the OpenSSH Ed25519 key FILE), SHA256SUMS over them all and
        SHA256SUMS.sig, by `ssh-keygen -Y sign` under the namespace NAME-release (release.py).

    package.py release-key --key FILE
        Fails unless FILE is a regular file that only its owner can read or write.

    package.py system-package --format deb|rpm --package-dir DIR --name NAME --app-version V
                              --architecture A --epoch-file FILE --output FILE --title T [--license EXPR]
                              --contract FILE --port N --health-path P [--argument=ARG ...]
        Writes the package as a .deb or an .rpm that installs it as a systemd service, with its
        switch command, units and configuration file (system_packages.py).
    package.py apt-repository --deb FILE... --key KEY [--gnupg-home DIR] --output DIR
                              [--suite S] [--component C] --architecture A
        Writes an apt repository of the .debs, its InRelease signed with KEY (apt_repository.py).
    package.py libraries --cache DIR
        Names the directory of the builder's own libraries (lock/builder.lock), fetched into the
        cache and unpacked there when it lacks them. Every command but epoch brings them first.

An argument @FILE stands for the arguments in FILE, one a line.

The runtime is relocatable and brings its own C library. At the interpreter's place stands the
entry program, which starts the real interpreter (runtime/REL of --runtime-interpreter) on the
host's C library when it is new enough, else through the package's own loader with the package's
C library. Every shared library that the interpreter, an extension module or a dependency needs,
apart from the C library family, is copied into runtime/lib and found through a RUNPATH relative
to $ORIGIN; the family lies where only the package's loader looks. Bytecode is compiled for the
whole package as unchecked hashes, so no start recompiles anything and no byte depends on when or
where the build ran.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import types

# The builder's own modules lie beside it; -I keeps its directory off the path. Nothing is
# written into the source tree: their bytecode goes only below a prefix that the caller names
# (-X pycache_prefix=DIR, as the build tree's commands do), else nowhere.
sys.dont_write_bytecode = sys.pycache_prefix is None
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Only what reads neither of the builder's libraries: they are brought first (builder_libraries.py).
import apt_repository  # noqa: E402
import builder_libraries  # noqa: E402
import command_line  # noqa: E402
import image  # noqa: E402
import image_signing  # noqa: E402
import progress  # noqa: E402
import release  # noqa: E402
import system_packages  # noqa: E402
from errors import BuildError, fail  # noqa: E402


def command_epoch(options: command_line.Epoch) -> None:
    value = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if not value:
        found = subprocess.run(
            ["git", "-C", options.source_dir, "log", "-1", "--format=%ct"], capture_output=True, text=True
        )
        value = found.stdout.strip() if found.returncode == 0 else ""
    if not value.isdigit():
        fail("no SOURCE_DATE_EPOCH and no commit to date the package from: set SOURCE_DATE_EPOCH")
    text = value + "\n"
    try:
        with open(options.output) as file:
            if file.read() == text:
                return
    except OSError:
        pass
    with open(options.output, "w") as file:
        file.write(text)


def command_build(options: command_line.Build) -> None:
    import stages
    stages.command_build(options)


def command_lock(options: command_line.RefreshLock) -> None:
    import debian_inputs
    import download_cache
    debian_inputs.refresh(options.lock, download_cache.Cache(options.cache), options.release, options.architecture,
                          options.debian_package)


def command_toolchain_lock(options: command_line.ToolchainLock) -> None:
    import build_root
    import download_cache
    build_root.refresh(options.lock, download_cache.Cache(options.cache), options.build_architecture,
                       options.target_architecture)


def command_build_root(options: command_line.BuildRoot) -> None:
    import build_root
    import download_cache
    build_root.make(options.lock, download_cache.Cache(options.cache), options.strict_lock, options.root,
                    options.as_built)


def command_fetch(options: command_line.Fetch) -> None:
    """Fetches the lock's packages into the cache, as a build does, and lists what went in."""
    import debian_inputs
    import download_cache
    lock = debian_inputs.fetch(options.lock, download_cache.Cache(options.cache), options.strict_lock)
    for record in lock.records:
        print(f"{record.name} {record.version} {record.architecture} {record.sha256}")


def command_audit(options: command_line.Audit) -> None:
    import audit
    import download_cache
    audit.audit(download_cache.Cache(options.cache), options.lock, options.toolchain_lock, options.build_lock,
                options.tracker, options.osv, options.wheel_dir, options.openvex, options.sbom)


def command_libraries(options: command_line.Libraries) -> None:
    """Names the directory of the builder's libraries, brought into the cache (for mypy)."""
    print(builder_libraries.bring(options.cache))


def expand_argument_files(arguments: list[str]) -> list[str]:
    """@FILE stands for the arguments in FILE, one a line, as bytes of any kind (a path of the build
    directory among them)."""
    expanded = []
    for argument in arguments:
        if argument.startswith("@"):
            with open(argument[1:], "rb") as file:
                expanded += [os.fsdecode(line) for line in file.read().split(b"\n") if line]
        else:
            expanded.append(argument)
    return expanded


# The status of a program that Ctrl-C ended, as a shell reports it.
INTERRUPTED = 130


def interrupted(number: int, frame: types.FrameType | None) -> None:
    """Ctrl-C: the build unwinds, removing what it had begun; a second one waits for that."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def main() -> None:
    signal.signal(signal.SIGINT, interrupted)
    progress.set_up()
    try:
        # The contract's file is read as the command line is: a fault in it is one line too.
        options = command_line.parse(expand_argument_files(sys.argv[1:]))
        if not isinstance(options, (command_line.Epoch, command_line.Image, command_line.ImageTrust,
                                    command_line.SignImage, command_line.ReleaseKey, command_line.SystemPackage,
                                    command_line.AptRepository)):
            # Every other command reads Debian's records, and the build reads the standards too.
            builder_libraries.bring(options.cache)
        run(options)
    except BuildError as error:
        progress.clear_live_line()
        sys.exit(f"package.py: {error}")
    except KeyboardInterrupt:
        # Each command has removed, as it unwound, what it had not finished.
        progress.clear_live_line()
        print("package.py: interrupted", file=sys.stderr)
        sys.exit(INTERRUPTED)
    except OSError as error:
        # A file the build needs that cannot be read or written (a missing epoch file, a full
        # disk): one line too, naming the file.
        sys.exit(f"package.py: {error.filename or ''}: {error.strerror or error}")


def run(options: command_line.Options) -> None:
    if isinstance(options, command_line.Epoch):
        command_epoch(options)
    elif isinstance(options, command_line.Build):
        command_build(options)
    elif isinstance(options, command_line.RefreshLock):
        command_lock(options)
    elif isinstance(options, command_line.ToolchainLock):
        command_toolchain_lock(options)
    elif isinstance(options, command_line.BuildRoot):
        command_build_root(options)
    elif isinstance(options, command_line.Fetch):
        command_fetch(options)
    elif isinstance(options, command_line.Audit):
        command_audit(options)
    elif isinstance(options, command_line.Image):
        image.command(options)
    elif isinstance(options, command_line.ImageTrust):
        image_signing.command_trust(options)
    elif isinstance(options, command_line.SignImage):
        image_signing.command_sign(options)
    elif isinstance(options, command_line.Release):
        release.command(options)
    elif isinstance(options, command_line.ReleaseKey):
        release.command_key(options)
    elif isinstance(options, command_line.SystemPackage):
        system_packages.command(options)
    elif isinstance(options, command_line.AptRepository):
        apt_repository.command(options)
    else:
        command_libraries(options)


if __name__ == "__main__":
    main()
