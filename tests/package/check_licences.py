"""Checks the licences that a package's SPDX document declares, against its summary.

    check_licences.py DOCUMENT SUMMARY [PACKAGE ...]

Exits 0 when every package and build tool of the document declares a licence that is an SPDX
expression or NOASSERTION, every LicenseRef it names is described in the document, every
NOASSERTION is named in the summary with its reason, the toolchain's compilers and binutils (when
the document lists build tools) declare one, and each PACKAGE declares one that names no GPL
(Python libraries that are not under it, which only their debian/ files would make so).
Otherwise it prints each problem and exits 1.
"""

import json
import re
import sys

IDENTIFIER = r"[A-Za-z0-9][A-Za-z0-9.+-]*"
EXPRESSION = re.compile(rf"\(*{IDENTIFIER}( WITH {IDENTIFIER})?\)*( (AND|OR) \(*{IDENTIFIER}( WITH {IDENTIFIER})?\)*)*")
COMPILERS = re.compile(r"(gcc|g\+\+|cpp)-[0-9]+(-[a-z0-9_-]+)?|binutils(-[a-z0-9_-]+)?")


def main(document_path, summary_path, *named):
    problems = []
    with open(document_path) as file:
        document = json.load(file)
    with open(summary_path) as file:
        summary = file.read()
    described = {info.get("licenseId") for info in document.get("hasExtractedLicensingInfos", [])}
    records = {}
    for package in document.get("packages", []):
        name = package.get("name", "")
        kind = "build tool" if package.get("SPDXID", "").startswith("SPDXRef-BuildTool-") else "package"
        records[(kind, name)] = package
        licence = package.get("licenseDeclared")
        if licence is None:
            problems.append(f"{kind} {name}: no licenseDeclared")
        elif licence == "NOASSERTION":
            if not re.search(rf"^    {re.escape(name)}: \S.*$", summary, re.MULTILINE):
                problems.append(f"{kind} {name}: NOASSERTION, and the summary gives no reason")
        elif not EXPRESSION.fullmatch(licence) or licence.count("(") != licence.count(")"):
            problems.append(f"{kind} {name}: {licence!r} is not an SPDX expression")
        else:
            for reference in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", licence):
                if reference not in described:
                    problems.append(f"{kind} {name}: {reference} is not described in the document")
        if kind == "build tool" and COMPILERS.fullmatch(name) and licence in (None, "NOASSERTION"):
            problems.append(f"build tool {name}: the toolchain's compiler declares no licence")
    for name in named:
        package = records.get(("package", name))
        if package is None:
            problems.append(f"package {name}: not in the document")
            continue
        licence = package.get("licenseDeclared", "NOASSERTION")
        if licence == "NOASSERTION" or "GPL" in licence:
            problems.append(f"package {name}: declares {licence}")
    for text in problems:
        print(text)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
