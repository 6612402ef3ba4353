"""The package's SBOM: an SPDX 2.3 document of the project, each Debian package and each wheel
that gave a file, with the files each gave and their digests. Nothing in it depends on when or
where the build ran."""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import re
import stat
from typing import Any

from components import LAUNCHER, SERVICE, Component, Service
from provenance import PROJECT


def spdx_id(kind: str, name: str) -> str:
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def mode_of(path: str) -> str:
    return f"{stat.S_IMODE(os.lstat(path).st_mode):04o}"


def annotation(comment: str, project: str, epoch: int) -> dict[str, str]:
    return {"annotationType": "OTHER", "annotator": f"Tool: {project} builder/package.py",
            "annotationDate": created(epoch), "comment": comment}


def directory_modes(staging: str, project: str, epoch: int) -> list[dict[str, str]]:
    """SPDX has no field for a file's mode, nor an element for a directory: each file's mode is an
    annotation of the file ("mode 0644"), each directory's, the top one as ".", one of the
    document ("directory 0755 ./app"), so that verify-package.py checks them and a missing, extra
    or changed directory too."""
    directories = [os.path.relpath(directory, staging) for directory, _, _ in os.walk(staging)]
    return [annotation(f"directory {mode_of(os.path.join(staging, name))} {name if name == '.' else './' + name}",
                       project, epoch) for name in sorted(directories, key=os.fsencode)]


def created(epoch: int) -> str:
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def package_id(component: Component) -> str:
    """The launcher's and the service's packages are named by their names, the others by the key
    their files were recorded under."""
    if component.kind == LAUNCHER:
        return spdx_id("Launcher", component.name)
    return spdx_id("Package", component.name if component.kind == SERVICE else component.key)


def unanalysed(identifier: str, component: Component) -> dict[str, Any]:
    """A package that gave no file of the package, with the digest of what it came in."""
    record: dict[str, Any] = {
        "SPDXID": identifier,
        "name": component.name,
        "versionInfo": component.version,
        "supplier": component.supplier,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": component.licence,
        "copyrightText": "NOASSERTION",
        "checksums": [{"algorithm": "SHA256", "checksumValue": component.digest}],
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": component.purl}],
    }
    if component.comment:
        record["comment"] = component.comment
    return record


def write_sbom(staging: str, target: str, shipped: list[Component], build_tools: list[Component],
               built_by_tools: list[str], trust_store: Component | None, service: Service, platform: str,
               epoch: int) -> None:
    """An SPDX 2.3 document of the package: the service's package (the application's files, under
    the service's name and version), the launcher's (the project's files), which the service's
    contains, and each Debian package and wheel that gave files, with the digest of what it came in
    and the files it gave; each package of `build_tools` (the toolchain's) as a build tool of the
    files `built_by_tools` (relative paths), so that a rebuild can be checked against them; and the
    container image's `trust_store`, where there is one, as a package that the service relates to.
    Nothing in it depends on when or where the build ran."""
    owner = {relative: component.key for component in shipped for relative in component.files}
    files: list[dict[str, Any]] = []
    by_package: dict[str, list[dict[str, Any]]] = {}
    for index, relative in enumerate(sorted(owner)):
        with open(os.path.join(staging, relative), "rb") as file:
            contents = file.read()
        entry = {
            "SPDXID": f"SPDXRef-File-{index}",
            "fileName": "./" + relative,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(contents).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(contents).hexdigest()},
            ],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "annotations": [annotation(f"mode {mode_of(os.path.join(staging, relative))}", PROJECT, epoch)],
        }
        files.append(entry)
        by_package.setdefault(owner[relative], []).append(entry)

    packages: list[dict[str, Any]] = []
    for component in shipped:
        contributed = by_package[component.key]
        sha1s = sorted(entry["checksums"][0]["checksumValue"] for entry in contributed)
        record = {
            "SPDXID": package_id(component),
            "name": component.name,
            "versionInfo": component.version,
            "supplier": component.supplier,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": True,
            "packageVerificationCode": {"packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()},
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": component.licence,
            "copyrightText": "NOASSERTION",
            "hasFiles": [entry["SPDXID"] for entry in contributed],
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": component.purl}],
        }
        if component.digest is not None:
            record["checksums"] = [{"algorithm": "SHA256", "checksumValue": component.digest}]
        if component.comment:
            record["comment"] = component.comment
        packages.append(record)

    file_ids = {entry["fileName"][2:]: entry["SPDXID"] for entry in files}
    tools = [unanalysed(spdx_id("BuildTool", tool.name), tool) for tool in build_tools]
    held = [unanalysed(f"SPDXRef-ImagePackage-{trust_store.name}", trust_store)] if trust_store else []

    application, version = service.name, service.version
    name = f"{application}-{version}-{platform}"
    top = spdx_id("Package", application)
    launcher = spdx_id("Launcher", service.launcher)
    listing = "".join(entry["fileName"] + entry["checksums"][1]["checksumValue"] for entry in files)
    document: dict[str, Any] = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://{application}.invalid/spdx/{name}-{hashlib.sha256(listing.encode()).hexdigest()}",
        "creationInfo": {
            "created": created(epoch),
            "creators": [f"Tool: {PROJECT} builder/package.py"],
        },
        "documentDescribes": [top],
        "annotations": directory_modes(staging, PROJECT, epoch),
        "packages": packages + tools + held,
        "files": files,
        "relationships": [
            {"spdxElementId": top, "relationshipType": "CONTAINS" if record["SPDXID"] == launcher else "DEPENDS_ON",
             "relatedSpdxElement": record["SPDXID"]}
            for record in packages if record["SPDXID"] != top
        ] + [
            {"spdxElementId": tool["SPDXID"], "relationshipType": "BUILD_TOOL_OF", "relatedSpdxElement": file_ids[path]}
            for tool in tools for path in built_by_tools
        ] + [
            {"spdxElementId": top, "relationshipType": "OTHER", "relatedSpdxElement": record["SPDXID"],
             "comment": "the container image's trust store"}
            for record in held
        ],
    }
    # Every licence of a reference of its own that a package declares is described in the document.
    references = sorted({found for record in packages + tools + held
                         for found in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", record["licenseDeclared"])})
    if references:
        document["hasExtractedLicensingInfos"] = [{
            "licenseId": reference,
            "extractedText": ("The files are in the public domain; see the package's copyright file under licenses/."
                              if reference == "LicenseRef-public-domain" else
                              "As the package's own metadata names it; see its licence files under licenses/."),
        } for reference in references]
    # A licence of the service's own is declared by name only: its text is the service's.
    own = sorted(set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", service.licence)) - set(references))
    if own:
        document.setdefault("hasExtractedLicensingInfos", []).extend(
            {"licenseId": name, "extractedText": f"The licence that {application} names {name}; its text is the service's."}
            for name in own)
    with open(target, "w") as file:
        json.dump(document, file, indent=1, sort_keys=True)
        file.write("\n")
