"""The packages of one image are one application's: an image index whose architectures ran
different versions would answer differently by the machine that pulled it. Each package's SBOM
says its name, its version and every file of its application directory with its digest."""

from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass

from errors import fail


@dataclass(frozen=True)
class Application:
    name: str
    version: str
    files: dict[str, str]  # the application directory's files (./app/...) by SHA-256

    @property
    def digest(self) -> str:
        """Of the listing: each file's name and digest, one a line, in byte order of the names."""
        listing = "".join(f"{name} {digest}\n" for name, digest in sorted(self.files.items(),
                                                                         key=lambda item: item[0].encode()))
        return hashlib.sha256(listing.encode()).hexdigest()


def read(sbom: str, app: str) -> Application:
    """The application that the SBOM describes: its top package, and the files below `app`."""
    try:
        with open(sbom, encoding="utf-8") as file:
            document = json.load(file)
        top = document["documentDescribes"][0]
        package = next(p for p in document["packages"] if p["SPDXID"] == top)
        prefix = f"./{app}/"
        files = {entry["fileName"]: next(c["checksumValue"] for c in entry["checksums"] if c["algorithm"] == "SHA256")
                 for entry in document["files"] if entry["fileName"].startswith(prefix)}
        return Application(str(package["name"]), str(package["versionInfo"]), files)
    except (ValueError, KeyError, IndexError, TypeError, StopIteration) as error:
        fail(f"{sbom} does not describe a package's application ({type(error).__name__}: {error})")


def check(sboms: list[tuple[str, str]], app: str) -> None:
    """`sboms`: (architecture, SBOM) of each package of the image. Every one must be the first's
    application, or the build ends naming what differs."""
    (first_architecture, first_sbom), *others = sboms
    first = read(first_sbom, app)
    for architecture, sbom in others:
        other = read(sbom, app)
        differences = []
        for fact, mine, theirs in (("name", other.name, first.name), ("version", other.version, first.version)):
            if mine != theirs:
                differences.append(f"{fact} {mine}, not {theirs}")
        if other.digest != first.digest:
            changed = sorted(name[2:] for name in other.files.keys() | first.files.keys()
                             if other.files.get(name) != first.files.get(name))
            shown = " ".join(changed[:5]) + (f" and {len(changed) - 5} more" if len(changed) > 5 else "")
            verb = "differs" if len(changed) == 1 else "differ"
            differences.append(f"{app}/ listing {other.digest[:16]}, not {first.digest[:16]} ({shown} {verb})")
        if differences:
            fail(f"image: the {architecture} package is not the {first_architecture} one's application: "
                 f"{'; '.join(differences)}: build both packages from the same application")
