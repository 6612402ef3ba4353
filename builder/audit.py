"""The locks against Debian's archive: which locked package the archive serves a newer version of,
from which suite, and the CVE ids that the newer version's changelog names in its entries since
the locked one; and, from data the user has (a Debian security tracker JSON file, an OSV
directory), the CVEs still open for the locked versions and the wheels.

The archive knows only the fixes that Debian has published, and a changelog names only the CVEs
that its entries mention: the report says what it read and when that was published, and nothing
about what it did not read. It fails when a shipped package is behind a security update: a newer
version from the release's -security suite, one whose changelog entries since the lock name a
CVE, or one that the tracker or OSV data name as the fix of a CVE.
"""

from __future__ import annotations

import dataclasses
import datetime
import email.utils
import gzip
import io
import json
import logging
import os
import re
import subprocess
import tarfile
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Optional

import debian_inputs
import debian_lock
import download_cache
import openvex
import progress
from errors import fail

log = logging.getLogger("package.py")

CVE = re.compile(r"\bCVE-\d{4}-\d{4,}\b")
# Packages of the toolchain whose static libraries are linked into the shipped programs (the
# static launcher, init and entry program carry their C library and C++ runtime): they ship too.
LINKED_IN = ("libc6-dev", "libgcc-12-dev", "libstdc++-12-dev",
             "libc6-dev-arm64-cross", "libgcc-12-dev-arm64-cross", "libstdc++-12-dev-arm64-cross")
# A package's documentation directory may be a link to another package's of the same source, whose
# changelog it shares; such links chain (libbinutils -> binutils-common) but not far.
DOC_LINK_HOPS = 4


@dataclasses.dataclass(frozen=True)
class Locked:
    """A locked package and what the lock it comes from is for."""

    record: debian_lock.Record
    release: str
    architecture: str  # the lock's, whose indexes serve the package
    lock: str
    shipped: bool


@dataclasses.dataclass
class Behind:
    """A locked package that the archive serves a newer version of."""

    locked: Locked
    available: str
    suite: str
    # The changelog's entries after the locked version, up to the available one: (version, CVEs).
    entries: list[tuple[str, list[str]]]
    # Where the changelog was read, or why it could not be.
    changelog: str

    @property
    def cves(self) -> list[str]:
        return unique(cve for _, cves in self.entries for cve in cves)

    @property
    def security(self) -> bool:
        return self.suite.endswith("-security") or bool(self.cves)


@dataclasses.dataclass(frozen=True)
class Finding:
    """A vulnerability of one product: a locked package or a wheel."""

    vulnerability: str
    aliases: tuple[str, ...]
    product: str  # its package URL
    name: str
    version: str
    fixed: Optional[str]  # the version that fixes it, None while no fix is published
    origin: str


@dataclasses.dataclass(frozen=True)
class Product:
    """What the outside data is matched against: a package (Debian's by its source package) and
    its version."""

    name: str
    version: str
    source: str
    purl: str


def unique(items: Iterable[str]) -> list[str]:
    seen: dict[str, None] = {}
    for item in items:
        seen.setdefault(item, None)
    return list(seen)


def debian_version(text: str) -> Any:
    from debian.debian_support import Version
    return Version(text)


def python_version(text: str) -> Any:
    from packaging.version import InvalidVersion, Version
    try:
        return Version(text)
    except InvalidVersion:
        return None


def parse_madison(text: str) -> dict[str, list[tuple[str, str]]]:
    """apt-cache madison's lines (" name | version | uri suite/component arch Packages") as each
    package's (version, suite) pairs."""
    served: dict[str, list[tuple[str, str]]] = {}
    for line in text.splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 3 or not fields[2].endswith("Packages"):
            continue
        where = fields[2].split()
        if len(where) < 2:
            continue
        served.setdefault(fields[0], []).append((fields[1], where[1].split("/")[0]))
    return served


def newest(served: Sequence[tuple[str, str]]) -> tuple[str, str]:
    """The newest of (version, suite) pairs; of one version served by two suites, the one named
    first (apt lists the release's before its updates)."""
    best = served[0]
    for version, suite in served[1:]:
        if debian_version(version) > debian_version(best[0]):
            best = (version, suite)
    return best


def changelog_entries(text: str, locked: str, available: str) -> list[tuple[str, list[str]]]:
    """The entries of a Debian changelog after `locked` up to `available`, newest first, each with
    the CVE ids it names."""
    from debian.changelog import Changelog
    entries = []
    low, high = debian_version(locked), debian_version(available)
    for block in Changelog(text, strict=False):
        if block.version is None:
            continue
        version = debian_version(str(block.version))
        if low < version <= high:
            entries.append((str(block.version), unique(CVE.findall("\n".join(block.changes())))))
    return entries


def suite_dates(lists: str) -> dict[str, str]:
    """The Date: of each suite whose signed index apt holds under `lists`, by its codename."""
    dates = {}
    for name in sorted(os.listdir(lists)):
        if not name.endswith("_InRelease"):
            continue
        fields: dict[str, str] = {}
        with open(os.path.join(lists, name), errors="replace") as file:
            for line in file:
                if line.startswith("-----BEGIN PGP SIGNATURE"):
                    break
                key, colon, value = line.partition(":")
                if colon and not line[0].isspace():
                    fields.setdefault(key, value.strip())
        if "Codename" in fields and "Date" in fields:
            dates[fields["Codename"]] = fields["Date"]
    return dates


def iso_time(date: str) -> str:
    """An index's Date: (RFC 2822) as the UTC time that OpenVEX takes."""
    parsed = email.utils.parsedate_to_datetime(date).astimezone(datetime.timezone.utc)
    return parsed.strftime("%Y-%m-%dT%H:%M:%SZ")


def source_name(fields: dict[str, str]) -> str:
    """The source package of a record: its Source: field without a version, else its own name."""
    return fields.get("Source", fields["Package"]).split(" ")[0]


def tracker_findings(data: dict[str, Any], release: str, products: Iterable[Product], origin: str) -> list[Finding]:
    """The CVEs that a Debian security tracker JSON document (source package -> CVE -> its data,
    with each release's status and fixed version) gives for `products` in `release`: open ones,
    and resolved ones whose fix is newer than the product's version."""
    findings = []
    for product in products:
        for cve, about in sorted(data.get(product.source, {}).items()):
            state = about.get("releases", {}).get(release) if isinstance(about, dict) else None
            if not isinstance(state, dict):
                continue
            status, fixed = state.get("status"), state.get("fixed_version")
            if status == "open" or status == "undetermined":
                findings.append(Finding(cve, (), product.purl, product.name, product.version, None, origin))
            elif (status == "resolved" and isinstance(fixed, str) and fixed != "0"
                  and debian_version(fixed) > debian_version(product.version)):
                findings.append(Finding(cve, (), product.purl, product.name, product.version, fixed, origin))
    return findings


def osv_affects(affected: dict[str, Any], version: str, parse: Callable[[str], Any]) -> tuple[bool, Optional[str]]:
    """Whether an OSV record's `affected` entry covers `version`, and the version that fixes it
    there (None when none is named)."""
    if version in affected.get("versions", []):
        fixes = [event["fixed"] for r in affected.get("ranges", []) for event in r.get("events", []) if "fixed" in event]
        return True, fixes[0] if fixes else None
    mine = parse(version)
    if mine is None:
        return False, None
    for span in affected.get("ranges", []):
        if span.get("type") != "ECOSYSTEM":
            continue
        inside, fixed = False, None
        # The events in order: each introduced opens a span, a fixed or last_affected closes it.
        for event in span.get("events", []):
            if "introduced" in event:
                start = event["introduced"]
                if start == "0" or (parse(start) is not None and parse(start) <= mine):
                    inside, fixed = True, None
            elif "fixed" in event and inside:
                bound = parse(event["fixed"])
                if bound is not None and mine >= bound:
                    inside = False
                else:
                    fixed = event["fixed"]
            elif "last_affected" in event and inside:
                bound = parse(event["last_affected"])
                if bound is not None and mine > bound:
                    inside = False
        if inside:
            return True, fixed
    return False, None


def osv_findings(records: Iterable[tuple[str, dict[str, Any]]], ecosystem: str, products: Iterable[Product],
                 by_source: bool) -> list[Finding]:
    """The vulnerabilities of OSV records ((file, record) pairs) for `products` in `ecosystem`
    (Debian's keyed by source package, `by_source`; PyPI's by the normalised project name)."""
    from packaging.utils import canonicalize_name
    parse = debian_version if ecosystem.startswith("Debian") else python_version
    wanted = list(products)
    findings = []
    for origin, record in records:
        if not isinstance(record, dict) or "id" not in record or record.get("withdrawn"):
            continue
        cves = [name for name in [record["id"], *record.get("aliases", [])] if CVE.fullmatch(name)]
        name = cves[0] if cves else record["id"]
        aliases = tuple(unique(a for a in [record["id"], *record.get("aliases", [])] if a != name))
        for affected in record.get("affected", []):
            package = affected.get("package", {})
            if package.get("ecosystem") != ecosystem:
                continue
            named = str(package.get("name", ""))
            for product in wanted:
                if (named != product.source) if by_source else (canonicalize_name(named) != product.name):
                    continue
                hit, fixed = osv_affects(affected, product.version, parse)
                if hit:
                    findings.append(Finding(name, aliases, product.purl, product.name, product.version, fixed, origin))
    return findings


def read_osv(directory: str) -> list[tuple[str, dict[str, Any]]]:
    """The OSV records of a directory (each .json file one record, at any depth)."""
    records = []
    for here, subdirectories, names in os.walk(directory):
        subdirectories.sort()
        for name in sorted(names):
            if name.endswith(".json"):
                path = os.path.join(here, name)
                try:
                    with open(path, "rb") as file:
                        records.append((path, json.load(file)))
                except (OSError, ValueError) as error:
                    fail(f"cannot read the OSV record {path}: {error}")
    return records


def wheel_products(directory: str) -> list[Product]:
    """The wheels of a directory, by the normalised name and version of their file names."""
    from packaging.utils import canonicalize_name, parse_wheel_filename
    products = []
    for name in sorted(os.listdir(directory)):
        if name.endswith(".whl"):
            project, version, _, _ = parse_wheel_filename(name)
            normalised = canonicalize_name(project)
            products.append(Product(normalised, str(version), normalised, f"pkg:pypi/{normalised}@{version}"))
    return products


class Archive:
    """What the archive serves for one release and architecture, read through the build's apt."""

    def __init__(self, cache: download_cache.Cache, release: str, architecture: str) -> None:
        self.cache = cache
        self.apt = debian_inputs.Apt(cache.directory, release, architecture)
        self.apt.update()
        self.release = release
        self.fields: dict[tuple[str, str], dict[str, str]] = {}
        self.changelogs: dict[tuple[str, str], tuple[Optional[str], str]] = {}

    def served(self, names: Iterable[str]) -> dict[str, list[tuple[str, str]]]:
        return parse_madison(self.apt.run("apt-cache", "madison", *names))

    def records(self, wanted: Iterable[tuple[str, str]]) -> None:
        """Reads the archive's records of (name, version) pairs that it serves."""
        from debian.deb822 import Packages
        asked = [f"{name}={version}" for name, version in wanted if (name, version) not in self.fields]
        if not asked:
            return
        listing = self.apt.run("apt-cache", "show", "--no-all-versions", *asked)
        for fields in Packages.iter_paragraphs(listing, use_apt_pkg=False):
            if {"Package", "Version", "Architecture", "SHA256"} <= fields.keys():
                self.fields[(fields["Package"], fields["Version"])] = dict(fields)

    def record(self, name: str, version: str) -> Optional[debian_lock.Record]:
        fields = self.fields.get((name, version))
        if fields is None:
            return None
        return debian_lock.Record(fields["Package"], fields["Version"], fields["Architecture"], fields["SHA256"])

    def deb(self, record: debian_lock.Record) -> str:
        if not self.cache.has(record):
            self.cache.take([record], self.apt, "the archive's index")
        return self.cache.deb(record)

    def changelog(self, name: str, version: str) -> tuple[Optional[str], str]:
        """The Debian changelog that the package's .deb of `version` carries (its binNMU entries
        first), and where it was read; or None and why not. Each is read once."""
        if (name, version) not in self.changelogs:
            self.changelogs[(name, version)] = self.read_changelog(name, version)
        return self.changelogs[(name, version)]

    def read_changelog(self, name: str, version: str) -> tuple[Optional[str], str]:
        for _ in range(DOC_LINK_HOPS):
            self.records([(name, version)])
            record = self.record(name, version)
            if record is None:
                return None, f"the archive serves no {name} {version} to read the changelog from"
            data = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb(record)], capture_output=True)
            if data.returncode != 0:
                fail(f"dpkg-deb cannot read {record.file_name}: {data.stderr.decode(errors='replace').strip()}")
            with tarfile.open(fileobj=io.BytesIO(data.stdout)) as archive:
                members = {member.name.lstrip("."): member for member in archive.getmembers()}
                doc = f"/usr/share/doc/{name}"
                link = members.get(doc)
                if link is not None and link.issym():
                    name = os.path.basename(link.linkname.rstrip("/"))
                    continue
                texts = []
                for candidate in (f"changelog.Debian.{record.architecture}.gz", "changelog.Debian.gz", "changelog.gz"):
                    member = members.get(f"{doc}/{candidate}")
                    if member is not None and member.isfile():
                        extracted = archive.extractfile(member)
                        if extracted is not None:
                            texts.append(gzip.decompress(extracted.read()).decode(errors="replace"))
                        if candidate != f"changelog.Debian.{record.architecture}.gz":
                            break
                if not texts:
                    return None, f"{record.file_name} carries no changelog"
                return "\n".join(texts), f"{record.file_name}'s changelog"
        return None, f"the documentation of {name} leads through more than {DOC_LINK_HOPS} links"


def read_locks(shipped: Sequence[str], toolchain: Sequence[str], build: Sequence[str],
               in_package: Optional[set[str]] = None) -> list[Locked]:
    """The packages of the locks, each marked as shipped or not: the shipped locks' (those that
    give the package a file, where `in_package` names them) and the toolchain's of LINKED_IN."""
    packages = []
    for path in [*shipped, *toolchain, *build]:
        lock = debian_lock.read_lock(path)
        for record in lock.records:
            ships = ((path in shipped and (in_package is None or record.name in in_package))
                     or (path in toolchain and record.name in LINKED_IN))
            packages.append(Locked(record, lock.release, lock.architecture, path, ships))
    return packages


def sbom_packages(path: str) -> set[str]:
    """The Debian packages that gave the package files, as its SBOM names them (not its build
    tools)."""
    try:
        with open(path, "rb") as file:
            document = json.load(file)
    except (OSError, ValueError) as error:
        fail(f"cannot read the SBOM {path}: {error}")
    return {package["name"] for package in document.get("packages", [])
            if package.get("supplier") == "Organization: Debian"
            and not str(package.get("SPDXID", "")).startswith("SPDXRef-BuildTool-")}


def audit(cache: download_cache.Cache, shipped: Sequence[str], toolchain: Sequence[str], build: Sequence[str],
          tracker: Optional[str], osv: Optional[str], wheel_dir: Optional[str], openvex_path: Optional[str],
          sbom: Optional[str]) -> None:
    # The package as built tells which of its lock's packages gave it files; before the first
    # build, every one of them counts.
    in_package = sbom_packages(sbom) if sbom and os.path.exists(sbom) else None
    packages = read_locks(shipped, toolchain, build, in_package)
    behind: list[Behind] = []
    products: dict[tuple[str, str], list[Product]] = {}
    dates: dict[str, str] = {}
    with cache:
        groups: dict[tuple[str, str], list[Locked]] = {}
        for locked in packages:
            groups.setdefault((locked.release, locked.architecture), []).append(locked)
        for (release, architecture), members in sorted(groups.items()):
            log.info(f"reading what the archive serves for {release} on {architecture}")
            archive = Archive(cache, release, architecture)
            dates.update(suite_dates(os.path.join(archive.apt.state, "lists")))
            served = archive.served(sorted({m.record.name for m in members}))
            newest_of = {name: newest(pairs) for name, pairs in served.items()}
            archive.records((name, version) for name, (version, _) in newest_of.items())
            for locked in members:
                record = locked.record
                if record.name not in newest_of:
                    behind.append(Behind(locked, "", "", [], "the archive serves it no longer"))
                    continue
                version, suite = newest_of[record.name]
                fields = archive.fields.get((record.name, version), {"Package": record.name})
                purl = debian_lock.purl(record, release, source_name(fields))
                product = Product(record.name, record.version, source_name(fields), purl)
                products.setdefault((release, "shipped" if locked.shipped else "built"), []).append(product)
                if debian_version(version) <= debian_version(record.version):
                    continue
                text, where = archive.changelog(record.name, version)
                entries = changelog_entries(text, record.version, version) if text is not None else []
                behind.append(Behind(locked, version, suite, entries, where))

    findings = []
    data_lines = []
    for release in sorted({p.release for p in packages}):
        for suite in (release, f"{release}-updates", f"{release}-security"):
            data_lines.append(f"  {suite}: {dates.get(suite, 'not read')}")
    shipped_products = [(release, product) for (release, kind), listed in sorted(products.items())
                        if kind == "shipped" for product in listed]
    if tracker:
        try:
            with open(tracker, "rb") as file:
                data = json.load(file)
        except (OSError, ValueError) as error:
            fail(f"cannot read the security tracker's data {tracker}: {error}")
        if not isinstance(data, dict):
            fail(f"{tracker} is no security tracker JSON document (an object of source packages)")
        stamp = datetime.datetime.fromtimestamp(os.stat(tracker).st_mtime, datetime.timezone.utc)
        data_lines.append(f"  the security tracker's data {tracker}, of {stamp:%Y-%m-%d %H:%M:%S} UTC (the file's time)")
        for release, product in shipped_products:
            findings += tracker_findings(data, release, [product], tracker)
    if osv:
        records = read_osv(osv)
        modified = max((str(r.get("modified", "")) for _, r in records if isinstance(r, dict)), default="")
        data_lines.append(f"  the OSV records of {osv}: {len(records)}, the newest modified {modified or 'unknown'}")
        for release, product in shipped_products:
            number = debian_lock.DEBIAN_NUMBERS.get(release, release)
            findings += osv_findings(records, f"Debian:{number}", [product], by_source=True)
        if wheel_dir:
            findings += osv_findings(records, "PyPI", wheel_products(wheel_dir), by_source=False)

    for entry in behind:
        if entry.available and entry.locked.shipped:
            locked = entry.locked
            product = next(p for r, p in shipped_products if r == locked.release and p.name == locked.record.name
                           and p.version == locked.record.version)
            for cve in entry.cves:
                findings.append(Finding(cve, (), product.purl, product.name, product.version, entry.available,
                                        entry.changelog))
    findings = unique_findings(findings)

    print("The locks against Debian's archive, with the indexes as the archive published them:")
    for line in data_lines:
        print(line)
    if sbom:
        print(f"Shipped: the packages that {sbom} names" if in_package is not None else
              f"Shipped: every package of the shipped locks ({sbom} is not built yet)")
    for path in unique([p.lock for p in packages]):
        mine = [p for p in packages if p.lock == path]
        late = [b for b in behind if b.locked.lock == path]
        kind = "shipped" if path in shipped else ("builds the shipped programs" if path in toolchain else "builder")
        print(f"{path} ({kind}): {progress.count(len(mine), 'package')}, {len(late) or 'none'} behind the archive")
        for entry in late:
            print("  " + describe(entry) + ("" if entry.locked.shipped or kind != "shipped" else " (not in the package)"))
    opened = [f for f in findings if f.fixed is None]
    if opened:
        print("Open in the shipped versions, as the data above says (no fix published):")
        for finding in opened:
            print(f"  {finding.name} {finding.version}: {finding.vulnerability} ({finding.origin})")
    print("The archive tells only of the fixes that Debian has published, and a changelog names only the CVEs "
          "that its entries mention; other vulnerabilities of these versions may be known elsewhere.")
    if openvex_path:
        timestamp = max((iso_time(date) for date in dates.values()), default="1970-01-01T00:00:00Z")
        openvex.write(openvex_path, findings, timestamp)
        print(f"{openvex_path}: {progress.count(len(findings), 'statement')}")
    gate = failing(behind, findings)
    if gate:
        fail(f"shipped packages behind a security update: {', '.join(gate)}; "
             "refresh the locks (cmake --build <build dir> --target package-lock) or the wheels")


def failing(behind: Iterable[Behind], findings: Iterable[Finding]) -> list[str]:
    """The shipped packages behind a security update, by name: of the archive, or a fix that the
    outside data names (findings are of shipped packages and wheels only)."""
    return unique([b.locked.record.name for b in behind if b.locked.shipped and b.available and b.security]
                  + [f.name for f in findings if f.fixed is not None])


def unique_findings(findings: Iterable[Finding]) -> list[Finding]:
    """One finding for each vulnerability and product, the first that names a fix preferred."""
    chosen: dict[tuple[str, str], Finding] = {}
    for finding in findings:
        key = (finding.vulnerability, finding.product)
        if key not in chosen or (chosen[key].fixed is None and finding.fixed is not None):
            chosen[key] = finding
    return sorted(chosen.values(), key=lambda f: (f.name, f.vulnerability))


def describe(entry: Behind) -> str:
    record = entry.locked.record
    if not entry.available:
        return f"{record.name} {record.version}: {entry.changelog}"
    head = f"{record.name} {record.version} -> {entry.available} from {entry.suite}"
    if entry.security:
        head += ", a security update"
    if not entry.entries:
        return f"{head}; {entry.changelog}: no entry since the locked version"
    named = "; ".join(f"{version}: {' '.join(cves) if cves else 'no CVE named'}" for version, cves in entry.entries)
    entries = "1 entry" if len(entry.entries) == 1 else f"{len(entry.entries)} entries"
    return f"{head}; {entry.changelog} names {progress.count(len(entry.cves), 'CVE')} in {entries} since: {named}"
