"""The package as an OCI image from scratch: the package's tarball under /opt in three layers by
how often their parts change (layers.py: the runtime with the few directories that an empty root
needs, the dependencies, the application), written without a daemon or a base image.

Every byte follows from the tarballs, the SBOMs, the epoch and the revision: JSON with sorted keys
and no spaces, tar entries sorted with one time and owner, gzip members with that time and no
name (compression.py). So two builds of the same commit give the same digests, each layer's
digest changes only with its part, and skopeo or umoci need only read the result.
"""

from __future__ import annotations

import concurrent.futures
import datetime
import hashlib
import io
import json
import os
import shutil
import tarfile
from dataclasses import dataclass

import atomic
import command_line
import compression
import deployment
import identity
import layers
import same_application
from errors import fail

# The package's directory lies under this one, by the name it has in its tarball.
PREFIX = "opt"

MEDIA_INDEX = "application/vnd.oci.image.index.v1+json"
MEDIA_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MEDIA_CONFIG = "application/vnd.oci.image.config.v1+json"
MEDIA_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
MEDIA_EMPTY = "application/vnd.oci.empty.v1+json"
MEDIA_SPDX = "application/spdx+json"
# Where an index lists the SBOM beside the images: a platform that no engine picks to run.
UNKNOWN_PLATFORM = {"architecture": "unknown", "os": "unknown"}


@dataclass(frozen=True)
class Platform:
    """One package of the image: its tarball, its SBOM and the architecture it runs on."""

    tarball: str
    sbom: str
    architecture: str  # the OCI name: amd64, arm64
    trust_store: str | None = None  # a tar of the root's trust store (trust_store.py)


@dataclass(frozen=True)
class Descriptor:
    media_type: str
    digest: str
    size: int

    def as_json(self, **extra: object) -> dict[str, object]:
        return {"mediaType": self.media_type, "digest": self.digest, "size": self.size, **extra}


class Blobs:
    """The content-addressed blobs of a layout, by digest."""

    def __init__(self) -> None:
        self.contents: dict[str, bytes] = {}

    def add(self, media_type: str, data: bytes) -> Descriptor:
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        self.contents[digest] = data
        return Descriptor(media_type, digest, len(data))

    def add_json(self, media_type: str, value: object) -> Descriptor:
        return self.add(media_type, canonical_json(value))


def canonical_json(value: object) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def rfc3339(epoch: int) -> str:
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def directory_entry(name: str, mode: int, epoch: int, owner: int = 0) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    info.mtime = epoch
    info.uid = info.gid = owner
    return info


def root_entries(epoch: int, user: int, home: str) -> list[tarfile.TarInfo]:
    """What an empty root needs to run the package: mount points for the engine's /proc, /dev and
    /tmp, and the home, owned by the user, which the image declares a volume."""
    return [
        directory_entry("dev", 0o755, epoch),
        directory_entry("home", 0o755, epoch),
        directory_entry(home.lstrip("/"), 0o700, epoch, owner=user),
        directory_entry(PREFIX, 0o755, epoch),
        directory_entry("proc", 0o555, epoch),
        directory_entry("tmp", 0o1777, epoch),
    ]


def package_top(tarball: str) -> str:
    """The package directory's name: the first entry of its tarball, which sorts first."""
    with tarfile.open(tarball, "r:gz") as archive:
        first = archive.next()
    if first is None or not first.isdir() or "/" in first.name.strip("/"):
        fail(f"{tarball} does not begin with the package's directory")
    return first.name.strip("/")


def trust_entries(trust_store: str | None) -> list[tuple[tarfile.TarInfo, bytes | None]]:
    """The trust store's directories and files, as the builder wrote them (root's, the epoch's)."""
    if trust_store is None:
        return []
    entries: list[tuple[tarfile.TarInfo, bytes | None]] = []
    with tarfile.open(trust_store) as archive:
        for info in archive:
            extracted = archive.extractfile(info) if info.isfile() else None
            entries.append((info, extracted.read() if extracted is not None else None))
    return entries


def layer_tars(tarball: str, facts: Facts, programs: list[str], parts: layers.Parts,
               trust_store: str | None = None) -> list[bytes]:
    """The uncompressed layers in their order (layers.ORDER): the tarball's entries moved under
    /opt, each in its part's layer, and the root's directories and its trust store in the runtime's
    (which changes with the lock, as the runtime does); each sorted by
    name, every time the epoch and every owner root except the home's. `programs` (paths in the
    tarball) must be regular files in it."""
    entries: dict[str, list[tuple[tarfile.TarInfo, bytes | None]]] = {part: [] for part in layers.ORDER}
    epoch = facts.epoch
    entries[layers.RUNTIME] += [(info, None) for info in root_entries(epoch, facts.user, facts.home)]
    entries[layers.RUNTIME] += trust_entries(trust_store)
    missing = set(programs)
    with tarfile.open(tarball, "r:gz") as archive:
        for info in archive:
            if info.isfile():
                missing.discard(info.name)
            if info.name.startswith("/") or ".." in info.name.split("/"):
                fail(f"{tarball}: {info.name} lies outside the package's directory")
            data = None
            if info.isfile():
                extracted = archive.extractfile(info)
                assert extracted is not None
                data = extracted.read()
            elif info.islnk():
                info.linkname = f"{PREFIX}/{info.linkname}"
            elif not (info.isdir() or info.issym()):
                fail(f"{tarball}: {info.name} is neither a file, a directory nor a link")
            part = parts.of(info.name.strip("/").partition("/")[2])
            info.name = f"{PREFIX}/{info.name}"
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            entries[part].append((info, data))
    if missing:
        fail(f"{tarball} holds no {' '.join(sorted(missing))}")
    tars = []
    for part in layers.ORDER:
        entries[part].sort(key=lambda entry: os.fsencode(entry[0].name))
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as layer:
            for info, data in entries[part]:
                layer.addfile(info, io.BytesIO(data) if data is not None else None)
        tars.append(raw.getvalue())
    return tars


@dataclass(frozen=True)
class Facts:
    """What every image of the build says about itself."""

    title: str
    version: str
    revision: str
    source: str
    licenses: str
    epoch: int
    launcher: str  # the programs' paths in the package
    init: str
    reference: str  # NAME:TAG, under which an engine lists the image once loaded
    arguments: tuple[str, ...]  # the launcher's default arguments
    port: int
    user: int  # the image's user and group: nobody's ids, which own nothing in the image but its home
    home: str

    def annotations(self) -> dict[str, str]:
        """The org.opencontainers.image ones; without a revision, a source or a licence where none
        is known."""
        known = {
            "org.opencontainers.image.created": rfc3339(self.epoch),
            "org.opencontainers.image.licenses": self.licenses,
            "org.opencontainers.image.revision": self.revision,
            "org.opencontainers.image.source": self.source,
            "org.opencontainers.image.title": self.title,
            "org.opencontainers.image.version": self.version,
        }
        return {name: value for name, value in known.items() if value}


def entrypoint(top: str, facts: Facts) -> list[str]:
    """The init as the container's first process, which starts the launcher as its child, passes
    the engine's signals on to it and reaps every orphan of the container."""
    return [f"/{PREFIX}/{top}/{facts.init}", f"/{PREFIX}/{top}/{facts.launcher}"]


def image_config(top: str, architecture: str, diff_ids: list[str], facts: Facts) -> dict[str, object]:
    return {
        "architecture": architecture,
        "os": "linux",
        "created": rfc3339(facts.epoch),
        "config": {
            "User": f"{facts.user}:{facts.user}",
            # The launcher finds the server home below HOME; the volume keeps it writable on a
            # read-only root.
            "Env": [f"HOME={facts.home}"],
            "Entrypoint": entrypoint(top, facts),
            "Cmd": list(facts.arguments),
            "ExposedPorts": {f"{facts.port}/tcp": {}},
            "Volumes": {facts.home: {}},
            "WorkingDir": facts.home,
            "StopSignal": "SIGTERM",
            "Labels": facts.annotations(),
        },
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
        "history": [{"created": rfc3339(facts.epoch), "created_by": f"the package {top} under /{PREFIX}: its {part}"}
                    for part in layers.ORDER],
    }


@dataclass(frozen=True)
class Layers:
    """One platform's layers: the uncompressed tars (their digests are the diff_ids) and the
    compressed blobs, in their order."""

    top: str
    tars: list[bytes]
    compressed: list[bytes]


def make_layers(platforms: list[Platform], facts: Facts, parts: layers.Parts,
                compressor: compression.Compressor) -> list[Layers]:
    """Every platform's layers, read from their tarballs side by side and compressed in one pool."""
    def read(platform: Platform) -> tuple[str, list[bytes]]:
        top = package_top(platform.tarball)
        return top, layer_tars(platform.tarball, facts, [f"{top}/{facts.launcher}", f"{top}/{facts.init}"],
                               parts, platform.trust_store)

    with concurrent.futures.ThreadPoolExecutor(len(platforms)) as pool:
        read_ = list(pool.map(read, platforms))
    streams = [tar for _, tars in read_ for tar in tars]
    compressed = compressor.compress(streams)
    count = len(layers.ORDER)
    return [Layers(top, tars, compressed[index * count:(index + 1) * count])
            for index, (top, tars) in enumerate(read_)]


def add_platform(blobs: Blobs, platform: Platform, made: Layers, facts: Facts) -> tuple[Descriptor, Descriptor]:
    """The image of one package and the SBOM artifact that refers to it."""
    descriptors = [blobs.add(MEDIA_LAYER, data) for data in made.compressed]
    diff_ids = ["sha256:" + hashlib.sha256(tar).hexdigest() for tar in made.tars]
    config = blobs.add_json(MEDIA_CONFIG, image_config(made.top, platform.architecture, diff_ids, facts))
    manifest = blobs.add_json(MEDIA_MANIFEST, {
        "schemaVersion": 2,
        "mediaType": MEDIA_MANIFEST,
        "config": config.as_json(),
        "layers": [layer.as_json() for layer in descriptors],
        "annotations": facts.annotations(),
    })
    with open(platform.sbom, "rb") as file:
        sbom = blobs.add(MEDIA_SPDX, file.read())
    empty = blobs.add(MEDIA_EMPTY, b"{}")
    artifact = blobs.add_json(MEDIA_MANIFEST, {
        "schemaVersion": 2,
        "mediaType": MEDIA_MANIFEST,
        "artifactType": MEDIA_SPDX,
        "config": empty.as_json(),
        "layers": [sbom.as_json(annotations={"org.opencontainers.image.title": os.path.basename(platform.sbom)})],
        "subject": manifest.as_json(),
        "annotations": {"org.opencontainers.image.created": rfc3339(facts.epoch)},
    })
    return manifest, artifact


def build_layout(platforms: list[Platform], facts: Facts, parts: layers.Parts,
                 compressor: compression.Compressor) -> tuple[Blobs, bytes, Descriptor, dict[str, str]]:
    """The layout's blobs, its index.json and the image index that the index.json names. The image
    index lists one image per platform and, under the unknown platform, each one's SBOM. Returns
    the blobs, the index.json, the image index and each platform's image manifest digest."""
    blobs = Blobs()
    entries: list[dict[str, object]] = []
    images: dict[str, str] = {}
    ordered = sorted(platforms, key=lambda p: p.architecture)
    for platform, made in zip(ordered, make_layers(ordered, facts, parts, compressor)):
        manifest, artifact = add_platform(blobs, platform, made, facts)
        images[f"linux/{platform.architecture}"] = manifest.digest
        entries.append(manifest.as_json(platform={"architecture": platform.architecture, "os": "linux"}))
        entries.append(artifact.as_json(
            artifactType=MEDIA_SPDX, platform=UNKNOWN_PLATFORM,
            annotations={"vnd.movra.sbom.subject": manifest.digest}))
    image_index = blobs.add_json(MEDIA_INDEX, {
        "schemaVersion": 2,
        "mediaType": MEDIA_INDEX,
        "manifests": entries,
        "annotations": facts.annotations(),
    })
    index = canonical_json({
        "schemaVersion": 2,
        "mediaType": MEDIA_INDEX,
        "manifests": [image_index.as_json(annotations={"org.opencontainers.image.ref.name": facts.reference})],
    })
    return blobs, index, image_index, images


def layout_files(blobs: Blobs, index: bytes) -> list[tuple[str, bytes | None]]:
    """The layout's entries by relative path, directories as None, in the order they are written."""
    files: list[tuple[str, bytes | None]] = [("blobs", None), ("blobs/sha256", None)]
    files += [(f"blobs/sha256/{digest.split(':', 1)[1]}", data) for digest, data in sorted(blobs.contents.items())]
    files += [("index.json", index), ("oci-layout", canonical_json({"imageLayoutVersion": "1.0.0"}))]
    return sorted(files, key=lambda entry: entry[0].encode())


def write_layout_directory(files: list[tuple[str, bytes | None]], directory: str) -> None:
    """The layout as a directory, made afresh beside its final place and then moved there."""
    partial = directory + ".partial"
    for stale in (partial, directory):
        shutil.rmtree(stale, ignore_errors=True)
    os.makedirs(partial)
    for name, data in files:
        path = os.path.join(partial, name)
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as file:
                file.write(data)
    os.rename(partial, directory)


def write_archive(files: list[tuple[str, bytes | None]], archive_path: str, epoch: int) -> None:
    """The oci-archive: the layout in an uncompressed tarball, written like the package's."""
    with atomic.replacing(archive_path) as raw:
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for name, data in files:
                info = tarfile.TarInfo(name)
                info.mtime = epoch
                if data is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    archive.addfile(info)
                else:
                    info.mode, info.size = 0o644, len(data)
                    archive.addfile(info, io.BytesIO(data))


def licence_of(sbom: str) -> str:
    """The licence that the SBOM declares for the package as a whole, empty when it states none
    (NOASSERTION); what the package carries besides is listed in the SBOM itself."""
    with open(sbom, encoding="utf-8") as file:
        document = json.load(file)
    described = set(document.get("documentDescribes", []))
    for package in document.get("packages", []):
        if package.get("SPDXID") in described and package.get("licenseDeclared"):
            licence = str(package["licenseDeclared"])
            return "" if licence == "NOASSERTION" else licence
    fail(f"{sbom} declares no licence for the package it describes")


def make_image(platforms: list[Platform], facts: Facts, parts: layers.Parts, layout: str, archive: str,
               digest_file: str, jobs: int) -> str:
    """Writes the layout directory, its oci-archive and the digests: the image index's, which the
    layout's tag names, then each platform's image, which stays the same wherever it is copied.
    The compressed pieces are kept beside the layout, for the next build. Returns the image
    index's."""
    compressor = compression.Compressor(layout + ".pieces", facts.epoch, jobs)
    blobs, index, image_index, images = build_layout(platforms, facts, parts, compressor)
    files = layout_files(blobs, index)
    write_layout_directory(files, layout)
    write_archive(files, archive, facts.epoch)
    lines = [f"{image_index.digest} index"] + [f"{digest} {platform}" for platform, digest in sorted(images.items())]
    atomic.replace_with(digest_file, "".join(line + "\n" for line in lines).encode())
    compressor.close()
    return image_index.digest


def command(options: command_line.Image) -> None:
    if not len(options.tarball) == len(options.sbom) == len(options.architecture):
        fail("image: give one --tarball, --sbom and --architecture for each platform")
    if len(set(options.architecture)) != len(options.architecture):
        fail(f"image: an architecture is given twice: {' '.join(options.architecture)}")
    if options.trust_store and len(options.trust_store) != len(options.tarball):
        fail("image: give one --trust-store for each platform, or none")
    trust_stores: tuple[str | None, ...] = options.trust_store or (None,) * len(options.tarball)
    platforms = [Platform(*fields) for fields in zip(options.tarball, options.sbom, options.architecture, trust_stores)]
    same_application.check([(p.architecture, p.sbom) for p in platforms], options.contract.app)
    layout = options.contract
    facts = Facts(title=options.title, version=options.app_version, revision=identity.revision_of(options.revision_file),
                  source=options.source_url, licenses=licence_of(platforms[0].sbom),
                  epoch=identity.epoch_of(options.epoch_file),
                  launcher=layout.launcher_name, init=layout.init_path, reference=options.reference,
                  arguments=tuple(options.argument), port=options.port, user=layout.image_user,
                  home=layout.image_home)
    parts = layers.of_paths(layout.interpreter_path, layout.server_script_path)
    if not 0 < facts.port < 65536:
        fail(f"MOVRA_IMAGE_PORT: {facts.port} is no TCP port")
    if not options.health_path.startswith("/"):
        fail(f"MOVRA_IMAGE_HEALTH_PATH: {options.health_path} is no absolute path")
    digest = make_image(platforms, facts, parts, options.layout, options.archive, options.digest_file, options.jobs)
    if options.manifest:
        if not (options.manifest_template and options.deployment_name):
            fail("image: --manifest takes --manifest-template and --deployment-name")
        deployment.write(options.manifest_template, options.manifest, {
            # A label's value holds no + or ~: the version as the image's tag spells it.
            "NAME": options.deployment_name, "VERSION": options.reference.rpartition(":")[2],
            "IMAGE": f"localhost/{options.reference}", "PORT": facts.port, "USER": facts.user, "HOME": facts.home,
            "HEALTH_PATH": options.health_path})
    print(f"image: {digest} ({' '.join(p.architecture for p in platforms)}) in {options.archive}")
