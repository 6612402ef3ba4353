"""The signed release: the artifacts of a build copied into one directory with the provenance of
their build, an in-toto statement (SLSA provenance) in a DSSE envelope signed with the user's
Ed25519 key, SHA256SUMS over every file, which `sha256sum -c` reads, and its signature by
`ssh-keygen -Y sign` under the namespace `<name>-release`. The envelope's signature is Ed25519's
own over the envelope's pre-authentication encoding, which anyone checks with the public key.

Nothing of the build machine goes in: the paths of the build are named relative to the source
tree, or only as given, and the only time is the build's epoch."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tarfile
from dataclasses import dataclass

import command_line
import debian_lock
import identity
import image as oci
from errors import fail, run_tool

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
# What this build's definition means: the project's own build, its preset and cache variables.
BUILD_TYPE = "https://movra-server.invalid/release/v1"
BUILDER = "https://movra-server.invalid/locked-toolchain"
MEDIA_DSSE = "application/vnd.dsse.envelope.v1+json"
# Beside each image archive: an OCI layout of the envelope alone, an artifact whose subject is each
# image manifest. It cannot go into the image's own layout, whose archive the envelope names by
# its digest, nor beside the image in the layout's index.json, which engines then refuse to load.
PROVENANCE_ARCHIVE = ".provenance.oci.tar"
SUMS = "SHA256SUMS"
SIGNATURE = SUMS + ".sig"
# Between the entries of a list cache variable (release.cmake).
LIST_SEPARATOR = "\x1f"
# A private key that anyone but its owner may read or write is no longer the owner's alone.
OTHERS = stat.S_IRWXG | stat.S_IRWXO


def namespace(name: str) -> str:
    return f"{name}-release"


def provenance_name(name: str, version: str) -> str:
    return f"{name}-{version}.intoto.jsonl"


def check_key(path: str) -> None:
    """The key file must be a regular file that only its owner can read or write."""
    try:
        status = os.stat(path)
    except OSError as error:
        fail(f"MOVRA_RELEASE_KEY: {path}: {error.strerror}")
    if not stat.S_ISREG(status.st_mode):
        fail(f"MOVRA_RELEASE_KEY: {path} is not a regular file")
    if status.st_mode & OTHERS:
        fail(f"MOVRA_RELEASE_KEY: {path} can be read by others than its owner "
             f"(mode {stat.S_IMODE(status.st_mode):04o}): chmod 600 it")


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def pae(payload_type: str, payload: bytes) -> bytes:
    """DSSE's pre-authentication encoding, which the envelope's signatures are made over."""
    kind = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def ssh_string(data: bytes) -> bytes:
    return len(data).to_bytes(4, "big") + data


class Key:
    """The user's OpenSSH Ed25519 private key, read by cryptography (Debian's, from the builder's lock)."""

    def __init__(self, path: str) -> None:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, load_ssh_private_key
        check_key(path)
        with open(path, "rb") as file:
            data = file.read()
        try:
            key = load_ssh_private_key(data, password=None)
        except (ValueError, TypeError) as error:
            fail(f"MOVRA_RELEASE_KEY: {path}: not an unencrypted OpenSSH private key ({error})")
        if not isinstance(key, Ed25519PrivateKey):
            fail(f"MOVRA_RELEASE_KEY: {path}: not an Ed25519 key (ssh-keygen -t ed25519 makes one)")
        self.path = path
        self.private = key
        self.public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    @property
    def fingerprint(self) -> str:
        """As `ssh-keygen -l` prints it: SHA-256 of the public key's wire form, base64 unpadded."""
        blob = ssh_string(b"ssh-ed25519") + ssh_string(self.public)
        return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")

    def sign(self, message: bytes) -> bytes:
        return self.private.sign(message)


def envelope(statement: bytes, key: Key) -> bytes:
    """The statement in a DSSE envelope, one JSON line."""
    signature = key.sign(pae(PAYLOAD_TYPE, statement))
    return json.dumps({
        "payloadType": PAYLOAD_TYPE,
        "payload": base64.b64encode(statement).decode(),
        "signatures": [{"keyid": key.fingerprint, "sig": base64.b64encode(signature).decode()}],
    }, sort_keys=True, separators=(",", ":")).encode() + b"\n"


@dataclass(frozen=True)
class Image:
    """An image archive and the digests file written with it: `sha256:HEX WHAT` a line."""

    archive: str
    digests: str

    def manifests(self) -> list[tuple[str, str]]:
        with open(self.digests) as file:
            lines = [line.split() for line in file.read().splitlines() if line.strip()]
        found = []
        for words in lines:
            if len(words) != 2 or not words[0].startswith("sha256:"):
                fail(f"{self.digests}: not a line of an image's digests: {' '.join(words)}")
            found.append((words[1], words[0].removeprefix("sha256:")))
        return found


def image_manifest(archive: str, digest: str) -> oci.Descriptor:
    """The descriptor of a manifest that the archive holds, read from its blob."""
    with tarfile.open(archive) as tar:
        try:
            member = tar.extractfile(f"blobs/sha256/{digest}")
        except KeyError:
            member = None
        if member is None:
            fail(f"{archive} holds no manifest sha256:{digest}")
        data = member.read()
    media_type = json.loads(data).get("mediaType")
    if not isinstance(media_type, str):
        fail(f"{archive}: the manifest sha256:{digest} has no mediaType")
    return oci.Descriptor(media_type, f"sha256:{digest}", len(data))


def provenance_archive(image: Image, signed: bytes, output: str, epoch: int) -> None:
    """The envelope as an OCI artifact whose subject is each platform's image manifest, in a layout
    of its own written as an oci-archive."""
    blobs = oci.Blobs()
    envelope_blob = blobs.add(MEDIA_DSSE, signed)
    empty = blobs.add(oci.MEDIA_EMPTY, b"{}")
    entries: list[dict[str, object]] = []
    for what, digest in image.manifests():
        if not what.startswith("linux/"):
            continue
        subject = image_manifest(image.archive, digest)
        artifact = blobs.add_json(oci.MEDIA_MANIFEST, {
            "schemaVersion": 2,
            "mediaType": oci.MEDIA_MANIFEST,
            "artifactType": MEDIA_DSSE,
            "config": empty.as_json(),
            "layers": [envelope_blob.as_json(annotations={"in-toto.io/predicate-type": PREDICATE_TYPE})],
            "subject": subject.as_json(),
            "annotations": {"org.opencontainers.image.created": oci.rfc3339(epoch)},
        })
        entries.append(artifact.as_json(artifactType=MEDIA_DSSE, annotations={"vnd.movra.provenance.subject": subject.digest,
                                                                               "vnd.movra.provenance.platform": what}))
    index = oci.canonical_json({"schemaVersion": 2, "mediaType": oci.MEDIA_INDEX, "manifests": entries})
    oci.write_archive(oci.layout_files(blobs, index), output, epoch)


def lock_dependencies(path: str, role: str) -> list[dict[str, object]]:
    """Each locked .deb by its digest and package URL."""
    lock = debian_lock.read_lock(path)
    distro = f"debian-{debian_lock.DEBIAN_NUMBERS.get(lock.release, lock.release)}"
    return [{
        "name": record.file_name,
        "uri": (f"pkg:deb/debian/{debian_lock.purl_part(record.name)}@{debian_lock.purl_part(record.version)}"
                f"?arch={record.architecture}&distro={distro}"),
        "digest": {"sha256": record.sha256},
        "annotations": {"lock": os.path.basename(path), "role": role},
    } for record in lock.records]


def wheel_dependencies(sbom: str) -> list[dict[str, object]]:
    """Each wheel that the SBOM names (the builder gives them a pypi package URL and the wheel's
    SHA-256)."""
    with open(sbom, encoding="utf-8") as file:
        document = json.load(file)
    found = []
    for package in document.get("packages", []):
        purls = [ref.get("referenceLocator") for ref in package.get("externalRefs", [])
                 if ref.get("referenceType") == "purl"]
        digests = [checksum.get("checksumValue") for checksum in package.get("checksums", [])
                   if checksum.get("algorithm") == "SHA256"]
        if len(purls) == 1 and str(purls[0]).startswith("pkg:pypi/") and len(digests) == 1:
            found.append({"name": package.get("name"), "uri": purls[0], "digest": {"sha256": digests[0]},
                          "annotations": {"role": "wheel"}})
    return found


def source_dependency(source_dir: str, source_url: str) -> dict[str, object]:
    """The source tree's commit; a tree with changes not committed says so, since the commit alone
    does not make it."""
    done = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True, text=True)
    commit = done.stdout.strip()
    if done.returncode != 0 or len(commit) != 40:
        fail(f"release: {source_dir} is no git work tree with a commit: the provenance names the source's commit")
    changes = run_tool("git", "-C", source_dir, "status", "--porcelain", "--untracked-files=no")
    entry: dict[str, object] = {"name": "source", "digest": {"gitCommit": commit}}
    if source_url:
        entry["uri"] = f"git+{source_url}@{commit}"
    if changes.strip():
        entry["annotations"] = {"uncommitted changes": True}
    return entry


def relative_setting(value: str, source_dir: str) -> str:
    """A path of the build as the provenance may carry it: relative to the source tree, else only
    its name (the build machine's directories are its own)."""
    if not value or not os.path.isabs(value):
        return value
    source = os.path.realpath(source_dir)
    path = os.path.realpath(value)
    if path == source or path.startswith(source + "/"):
        return os.path.relpath(path, source)
    return os.path.join("<outside the source tree>", os.path.basename(path))


def statement(options: command_line.Release, subjects: list[dict[str, object]], epoch: int) -> bytes:
    dependencies = [source_dependency(options.source_dir, options.source_url)]
    revision = identity.revision_of(options.revision_file) if options.revision_file else ""
    if revision and options.app_dir_set:
        dependencies.append({"name": "application", "digest": {"gitCommit": revision}})
    for given in options.lock:
        role, _, path = given.partition("=")
        dependencies += lock_dependencies(path, role)
    for sbom in [path for path in options.artifact if path.endswith(".spdx.json")]:
        for wheel in wheel_dependencies(sbom):
            if wheel not in dependencies:
                dependencies.append(wheel)
    settings: dict[str, object] = {}
    for given in options.setting:
        name, _, value = given.partition("=")
        settings[name] = value
    for given in options.path_setting:
        name, _, value = given.partition("=")
        settings[name] = relative_setting(value, options.source_dir)
    for given in options.list_setting:
        name, _, value = given.partition("=")
        settings[name] = value.split(LIST_SEPARATOR) if value else []
    with open(options.toolchain_lock, "rb") as file:
        toolchain = sha256_bytes(file.read())
    toolchain_name = os.path.basename(options.toolchain_lock)
    document = {
        "_type": STATEMENT_TYPE,
        "subject": subjects,
        "predicateType": PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
                "externalParameters": {"name": options.name, "version": options.version, "preset": options.preset,
                                       "cacheVariables": settings},
                "internalParameters": {"SOURCE_DATE_EPOCH": epoch},
                "resolvedDependencies": dependencies,
            },
            "runDetails": {
                "builder": {"id": f"{BUILDER}/{toolchain_name}#sha256={toolchain}",
                            "version": {toolchain_name: f"sha256:{toolchain}"}},
            },
        },
    }
    return json.dumps(document, sort_keys=True, separators=(",", ":")).encode()


def file_sha256(path: str) -> str:
    return debian_lock.sha256_of(path)


def make_release(options: command_line.Release) -> None:
    key = Key(options.key)
    epoch = identity.epoch_of(options.epoch_file)
    output = os.path.abspath(options.output)
    partial = output + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    try:
        write_release(options, key, epoch, partial)
    except BaseException:
        # Nothing half-made stays: the release is whole or not there.
        shutil.rmtree(partial, ignore_errors=True)
        raise
    shutil.rmtree(output, ignore_errors=True)
    os.replace(partial, output)
    count = len(os.listdir(output)) - 2
    print(f"release: {count} files, {SUMS} and {SIGNATURE} in {output}, signed by {key.fingerprint}")


def write_release(options: command_line.Release, key: Key, epoch: int, partial: str) -> None:
    images = [Image(archive, digests) for archive, digests in options.image]
    files = list(dict.fromkeys([*options.artifact, *(image.archive for image in images)]))
    names = [os.path.basename(path) for path in files]
    if len(set(names)) != len(names) or {SUMS, SIGNATURE} & set(names):
        fail(f"release: two artifacts of one name, or one named as the checksums: {' '.join(sorted(names))}")
    subjects: list[dict[str, object]] = []
    for path, name in zip(files, names):
        target = os.path.join(partial, name)
        shutil.copyfile(path, target)
        os.chmod(target, 0o644)
        subjects.append({"name": name, "digest": {"sha256": file_sha256(target)}})
    for image in images:
        archive = os.path.basename(image.archive)
        for what, digest in image.manifests():
            subjects.append({"name": f"{archive}@{what}", "digest": {"sha256": digest},
                             "annotations": {"archive": archive, "manifest": what}})
    provenance = provenance_name(options.name, options.version)
    signed = envelope(statement(options, subjects, epoch), key)
    with open(os.path.join(partial, provenance), "wb") as file:
        file.write(signed)
    carriers = []
    for image in images:
        carrier = os.path.basename(image.archive).removesuffix(".oci.tar") + PROVENANCE_ARCHIVE
        provenance_archive(image, signed.rstrip(b"\n"), os.path.join(partial, carrier), epoch)
        carriers.append(carrier)
    listed = sorted(names + [provenance] + carriers)
    with open(os.path.join(partial, SUMS), "w") as file:
        for name in listed:
            file.write(f"{file_sha256(os.path.join(partial, name))}  {name}\n")
    run_tool("ssh-keygen", "-q", "-Y", "sign", "-f", key.path, "-n", namespace(options.name),
             os.path.join(partial, SUMS))
    for name in os.listdir(partial):
        os.chmod(os.path.join(partial, name), 0o644)


def command(options: command_line.Release) -> None:
    make_release(options)


def command_key(options: command_line.ReleaseKey) -> None:
    check_key(options.key)
