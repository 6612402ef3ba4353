"""The package's SBOM: an SPDX 2.3 document of the project, each Debian package and each wheel
that gave a file, with the files each gave and their digests. Nothing in it depends on when or
where the build ran."""

from __future__ import annotations

import datetime
import hashlib
import json
import logging
import os
import re
import warnings
from typing import Any, Optional, cast

import debian_inputs
import dependencies
from debian import copyright
from packaging.utils import canonicalize_name

# python-debian tells, as warnings, of the deviations that it mends as it reads (an old Format
# URL, say); they are no news to the builder's user.
logging.getLogger("debian").setLevel(logging.ERROR)

# Debian's short names of licences (machine-readable copyright files) as SPDX identifiers; a
# name not here makes the declared licence NOASSERTION.
SPDX_OF_DEBIAN = {
    "Apache-2.0": "Apache-2.0",
    "Artistic": "Artistic-1.0",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-4-clause": "BSD-4-Clause",
    "Expat": "MIT",
    "GPL": "GPL-1.0-or-later",  # no version named: any version
    "GPL-1+": "GPL-1.0-or-later",
    "GPL-2": "GPL-2.0-only",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3": "GPL-3.0-only",
    "GPL-3+": "GPL-3.0-or-later",
    "GPL-3+ with GCC-Runtime-3.1 exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "ISC": "ISC",
    "LGPL": "LGPL-2.0-or-later",  # no version named: any version
    "LGPL-2": "LGPL-2.0-only",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1": "LGPL-2.1-only",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3": "LGPL-3.0-only",
    "LGPL-3+": "LGPL-3.0-or-later",
    "MIT": "MIT",
    "MPL-1.1": "MPL-1.1",
    "X11": "X11",
    "public-domain": "LicenseRef-public-domain",
    "Zlib": "Zlib",
    "zlib": "Zlib",
}
def declared_licence(copyright_text: str) -> str:
    """The SPDX expression of a machine-readable copyright file: every licence that one of its
    Files paragraphs names, joined by AND, since the shipped files may come under any of them."""
    expressions = set()
    for synopsis in files_licences(copyright_text) or []:
        words = re.split(r"\s+(or|and)\s+", synopsis.strip())
        spdx = [word.upper() if word in ("or", "and") else SPDX_OF_DEBIAN.get(word, "") for word in words]
        if "" in spdx:
            return "NOASSERTION"
        expressions.add(" ".join(spdx) if len(spdx) == 1 else "(" + " ".join(spdx) + ")")
    return " AND ".join(sorted(expressions)) if expressions else "NOASSERTION"


def files_licences(copyright_text: str) -> list[str] | None:
    """The licence synopsis of each Files paragraph of a machine-readable copyright file; None
    when the file is not one."""
    try:
        with warnings.catch_warnings():
            # A deviation from the format is no reason to stop the build; the licences still count.
            warnings.simplefilter("ignore")
            parsed = copyright.Copyright(copyright_text.splitlines(), strict=False)
    except (copyright.Error, ValueError):
        return None
    if not parsed.header.known_format():
        return None
    # Its fields are typed as their descriptors; the value is a License.
    licences = [cast(Optional[copyright.License], paragraph.license) for paragraph in parsed.all_files_paragraphs()]
    return [licence.synopsis for licence in licences if licence is not None]


def spdx_id(kind: str, name: str) -> str:
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def write_sbom(staging: str, target: str, attributed: dict[str, str], records: dict[str, debian_inputs.Record],
               licence_texts: dict[str, str], wheels: dict[str, dependencies.Source], project: str, epoch: int,
               version: str, platform: str) -> None:
    """An SPDX 2.3 document of the package: the project and each Debian package that gave files,
    with the digest of its .deb (the lock's) and the files it gave. Nothing in it depends on when or where the build ran."""
    files: list[dict[str, Any]] = []
    by_package: dict[str, list[dict[str, Any]]] = {}
    for index, (relative, package) in enumerate(sorted(attributed.items())):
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
        }
        files.append(entry)
        by_package.setdefault(package, []).append(entry)

    packages: list[dict[str, Any]] = []
    for package, contributed in sorted(by_package.items()):
        sha1s = sorted(entry["checksums"][0]["checksumValue"] for entry in contributed)
        record = {
            "SPDXID": spdx_id("Package", package),
            "name": package,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": True,
            "packageVerificationCode": {"packageVerificationCodeValue": hashlib.sha1("".join(sha1s).encode()).hexdigest()},
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "hasFiles": [entry["SPDXID"] for entry in contributed],
        }
        if package in wheels:
            wheel = wheels[package]
            record.update(name=wheel.name, versionInfo=wheel.version, supplier="NOASSERTION",
                          licenseDeclared=wheel.licence,
                          checksums=[{"algorithm": "SHA256", "checksumValue": debian_inputs.sha256_of(wheel.archive)}],
                          externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                         "referenceLocator": f"pkg:pypi/{canonicalize_name(wheel.name)}@{wheel.version}"}])
        elif package == project:
            record.update(versionInfo=version, supplier="NOASSERTION", licenseDeclared="Apache-2.0",
                          externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                         "referenceLocator": f"pkg:generic/{project}@{version}"}])
        else:
            debian = records[package]
            record.update(versionInfo=debian.version, supplier="Organization: Debian",
                          licenseDeclared=declared_licence(licence_texts[package]),
                          checksums=[{"algorithm": "SHA256", "checksumValue": debian.sha256}],
                          externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                         "referenceLocator": debian.purl}])
        packages.append(record)

    name = f"{project}-{version}-{platform}"
    listing = "".join(entry["fileName"] + entry["checksums"][1]["checksumValue"] for entry in files)
    document: dict[str, Any] = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://{project}.invalid/spdx/{name}-{hashlib.sha256(listing.encode()).hexdigest()}",
        "creationInfo": {
            "created": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": [f"Tool: {project} packaging/package.py"],
        },
        "documentDescribes": [spdx_id("Package", project)],
        "packages": packages,
        "files": files,
        "relationships": [
            {"spdxElementId": spdx_id("Package", project), "relationshipType": "DEPENDS_ON",
             "relatedSpdxElement": record["SPDXID"]}
            for record in packages if record["name"] != project
        ],
    }
    if any("LicenseRef-public-domain" in record["licenseDeclared"] for record in packages):
        document["hasExtractedLicensingInfos"] = [{
            "licenseId": "LicenseRef-public-domain",
            "extractedText": "The files are in the public domain; see the package's copyright file under licenses/.",
        }]
    with open(target, "w") as file:
        json.dump(document, file, indent=1, sort_keys=True)
        file.write("\n")
