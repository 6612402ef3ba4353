"""Checks the package's SPDX document against the package it describes.

    check_sbom.py PACKAGE_DIR DOCUMENT_BESIDE_THE_TARBALL [TOOLCHAIN_AS_BUILT]

Exits 0 when the document has the fields SPDX 2.3 requires, the copy beside the tarball is the
one inside, every file of the package but the document itself is listed once with hashes that
match, every ELF object and every file belongs to exactly one package, every distribution package
has a package URL and its copyright file under licenses/, every relationship names elements
of the document, and the annotations give each file's mode and each directory's (the top one as
".") as the package has them. A Debian package's URL names its release (distro=debian-12 or
debian-13, one for all the runtime's) and its source package (upstream=), a wheel's is
pkg:pypi/NAME@VERSION, and every URL is in the canonical form. With TOOLCHAIN_AS_BUILT (a lock's
lines: package NAME VERSION ARCHITECTURE SHA256), the document names exactly those packages as
build tools of the launcher, the init and
the entry program; without it, none. Otherwise it prints each problem and exits 1.
"""

import hashlib
import json
import os
import re
import stat
import sys
import urllib.parse

problems = []


def problem(text):
    problems.append(text)


def mode_of(path):
    return f"{stat.S_IMODE(os.lstat(path).st_mode):04o}"


def annotations(element, name):
    """The element's annotations, each with the fields SPDX requires of one."""
    found = element.get("annotations", [])
    for annotation in found:
        if set(annotation) != {"annotationDate", "annotationType", "annotator", "comment"}:
            problem(f"{name}: an annotation with the fields {sorted(annotation)}")
        if annotation.get("annotationType") not in ("OTHER", "REVIEW"):
            problem(f"{name}: an annotation of the type {annotation.get('annotationType')}")
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", annotation.get("annotationDate", "")):
            problem(f"{name}: an annotation's date not in the form SPDX asks")
        if not annotation.get("annotator", "").startswith("Tool: "):
            problem(f"{name}: an annotation by {annotation.get('annotator')}")
    return found


SHIPPED_PROGRAMS = ("./movra-server", "./movra-init", "./runtime/bin/python3")
# What a package URL's parts may hold as they are; everything else is percent-encoded (the
# version's epoch keeps its colon).
PURL_PLAIN = re.compile(r"(?:[A-Za-z0-9.\-_~:]|%[0-9A-F]{2})*")
DEBIAN_DISTROS = ("debian-12", "debian-13")


def parse_purl(purl):
    """The type, namespace, name, version and qualifiers of a package URL, decoded; None when it
    is not in the canonical form (qualifier keys sorted, parts percent-encoded)."""
    if not purl.startswith("pkg:"):
        return None
    rest, _, query = purl[4:].partition("?")
    path, _, version = rest.rpartition("@")
    kind, _, path = path.partition("/")
    namespace, _, name = path.rpartition("/")
    pairs = [pair.partition("=") for pair in query.split("&")] if query else []
    keys = [key for key, _, _ in pairs]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        return None
    if not all(PURL_PLAIN.fullmatch(part) for part in (namespace, name, version, *(value for _, _, value in pairs))):
        return None
    decode = urllib.parse.unquote
    return kind, decode(namespace), decode(name), decode(version), {key: decode(value) for key, _, value in pairs}


def check_debian_purl(package, purl, distros):
    """A Debian package's URL: its name, version and architecture, the release as the distro and
    a source package as upstream."""
    parsed = parse_purl(purl)
    if parsed is None:
        problem(f"package {package['name']}: package URL {purl} is not in the canonical form")
        return
    kind, namespace, name, version, qualifiers = parsed
    if (kind, namespace, name, version) != ("deb", "debian", package["name"], package["versionInfo"]):
        problem(f"package {package['name']}: package URL {purl}")
    if set(qualifiers) != {"arch", "distro", "upstream"} or not qualifiers["arch"] or not qualifiers["upstream"]:
        problem(f"package {package['name']}: package URL {purl} needs arch, distro and upstream")
    if qualifiers.get("distro") not in DEBIAN_DISTROS:
        problem(f"package {package['name']}: package URL {purl} names no Debian release as its distro")
    distros.add(qualifiers.get("distro"))


def check_build_tools(document, files, as_built):
    expected = set()
    if as_built:
        with open(as_built) as file:
            for line in file:
                words = line.split()
                if len(words) == 5 and words[0] == "package":
                    expected.add(tuple(words[1:]))
    tools = {}
    for package in document.get("packages", []):
        if package.get("SPDXID", "").startswith("SPDXRef-BuildTool-"):
            sums = {checksum["algorithm"]: checksum["checksumValue"] for checksum in package.get("checksums", [])}
            purl = next((ref["referenceLocator"] for ref in package.get("externalRefs", [])), "")
            check_debian_purl(package, purl, set())
            parsed = parse_purl(purl)
            architecture = parsed[4].get("arch") if parsed else None
            tools[package["SPDXID"]] = (package.get("name"), package.get("versionInfo"), architecture, sums.get("SHA256"))
    for missing in sorted(expected - set(tools.values())):
        problem(f"build tool {' '.join(missing)}: not in the document")
    for extra in sorted(set(tools.values()) - expected):
        problem(f"build tool {' '.join(map(str, extra))}: in the document, not in the toolchain")
    built = {(r.get("spdxElementId"), r.get("relatedSpdxElement"))
             for r in document.get("relationships", []) if r.get("relationshipType") == "BUILD_TOOL_OF"}
    for tool_id, tool in tools.items():
        for program in SHIPPED_PROGRAMS:
            if (tool_id, files.get(program, {}).get("SPDXID")) not in built:
                problem(f"build tool {tool[0]}: not named a build tool of {program}")


def main(package_dir, beside, as_built=None):
    inside = os.path.join(package_dir, "sbom.spdx.json")
    with open(inside, "rb") as file:
        raw = file.read()
    with open(beside, "rb") as file:
        if file.read() != raw:
            problem("the document beside the tarball differs from the one inside the package")
    document = json.loads(raw)

    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"):
        if not document.get(field):
            problem(f"document: no {field}")
    if document.get("spdxVersion") != "SPDX-2.3" or document.get("dataLicense") != "CC0-1.0":
        problem("document: not SPDX-2.3 under CC0-1.0")
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", document.get("creationInfo", {}).get("created", "")):
        problem("document: creation time not in the form SPDX asks")
    if not document.get("creationInfo", {}).get("creators"):
        problem("document: no creators")

    files = {}
    for entry in document.get("files", []):
        name = entry.get("fileName", "")
        if name in files:
            problem(f"{name}: listed twice")
        files[name] = entry
        sums = {checksum["algorithm"]: checksum["checksumValue"] for checksum in entry.get("checksums", [])}
        path = os.path.join(package_dir, name[2:])
        if not name.startswith("./") or not os.path.isfile(path):
            problem(f"{name}: not a file of the package")
            continue
        with open(path, "rb") as file:
            contents = file.read()
        if sums.get("SHA256") != hashlib.sha256(contents).hexdigest():
            problem(f"{name}: SHA-256 does not match")
        if sums.get("SHA1") != hashlib.sha1(contents).hexdigest():
            problem(f"{name}: SHA-1 does not match")
        modes = [a.get("comment", "")[5:] for a in annotations(entry, name) if a.get("comment", "").startswith("mode ")]
        if modes != [mode_of(path)]:
            problem(f"{name}: mode annotations {modes}, the file's mode {mode_of(path)}")

    directories = {}
    for annotation in annotations(document, "document"):
        kind, _, rest = annotation.get("comment", "").partition(" ")
        mode, _, name = rest.partition(" ")
        if kind == "directory":
            if name in directories:
                problem(f"directory {name}: annotated twice")
            directories[name] = mode
    present = {}
    for directory, _, _ in os.walk(package_dir):
        relative = os.path.relpath(directory, package_dir)
        present["." if relative == "." else "./" + relative] = mode_of(directory)
    for name in sorted(set(directories) | set(present)):
        if directories.get(name) != present.get(name):
            problem(f"directory {name}: annotated {directories.get(name)}, in the package {present.get(name)}")

    elf_objects = 0
    for directory, _, names in os.walk(package_dir):
        for name in names:
            path = os.path.join(directory, name)
            relative = "./" + os.path.relpath(path, package_dir)
            if relative == "./sbom.spdx.json":
                continue
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    elf_objects += 1
            if relative not in files:
                problem(f"{relative}: not in the document")
    if elf_objects < 20:
        problem(f"only {elf_objects} ELF objects in the package")

    owners = {}
    distros = set()
    ids = {document.get("SPDXID")} | {entry.get("SPDXID") for entry in files.values()}
    for package in document.get("packages", []):
        ids.add(package.get("SPDXID"))
        for field in ("SPDXID", "name", "versionInfo", "downloadLocation", "licenseDeclared", "copyrightText"):
            if not package.get(field):
                problem(f"package {package.get('name')}: no {field}")
        purls = [ref["referenceLocator"] for ref in package.get("externalRefs", []) if ref.get("referenceType") == "purl"]
        if len(purls) != 1:
            problem(f"package {package.get('name')}: {len(purls)} package URLs")
        elif package.get("SPDXID", "").startswith("SPDXRef-BuildTool-"):
            pass  # it built files but gave none: its copyright is not the package's to carry
        elif package.get("SPDXID", "").startswith("SPDXRef-ImagePackage-"):
            # The container image's alone: the image carries its files and its copyright file.
            if package.get("filesAnalyzed") is not False or package.get("hasFiles"):
                problem(f"package {package['name']}: the image's, yet it lists files of the package")
            check_debian_purl(package, purls[0], distros)
        elif package.get("supplier") == "Organization: Debian":
            check_debian_purl(package, purls[0], distros)
            if not os.path.isfile(os.path.join(package_dir, "licenses", package["name"], "copyright")):
                problem(f"package {package['name']}: no copyright file under licenses/")
        elif purls[0].startswith("pkg:pypi/"):
            # A wheel: its normalised name, and its licence files under that name.
            normalised = re.sub(r"[-_.]+", "-", package["name"]).lower()
            if purls[0] != f"pkg:pypi/{normalised}@{package['versionInfo']}":
                problem(f"package {package['name']}: package URL {purls[0]}")
            licences = os.path.join(package_dir, "licenses", "pypi-" + normalised)
            if not os.path.isdir(licences) or not os.listdir(licences):
                problem(f"package {package['name']}: no licence file under licenses/pypi-{normalised}")
        for file_id in package.get("hasFiles", []):
            if file_id in owners:
                problem(f"{file_id}: in two packages")
            owners[file_id] = package.get("name")
    if len(distros) > 1:
        problem(f"the runtime's Debian packages name {len(distros)} releases: {', '.join(sorted(distros))}")
    for entry in files.values():
        if entry.get("SPDXID") not in owners:
            problem(f"{entry.get('fileName')}: in no package")
    for relationship in document.get("relationships", []):
        for end in ("spdxElementId", "relatedSpdxElement"):
            if relationship.get(end) not in ids:
                problem(f"relationship to an unknown element {relationship.get(end)}")

    check_build_tools(document, files, as_built)

    for text in problems:
        print(text)
    print(f"{len(files)} files, {len(document.get('packages', []))} packages, {elf_objects} ELF objects")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
