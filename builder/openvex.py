"""The audit's findings as an OpenVEX 0.2 document: a statement for each vulnerability and product
(a package URL, as the SBOM names it), `affected`, with the version that fixes it as the action
where one is published. Its identifier is formed from its statements and its time is that of the
data it was made from, so the same data gives the same bytes."""

from __future__ import annotations

import hashlib
import json
from collections.abc import Iterable
from typing import Any, Protocol

import atomic

CONTEXT = "https://openvex.dev/ns/v0.2.0"
AUTHOR = "movra-server builder/package.py audit"


class Finding(Protocol):
    @property
    def vulnerability(self) -> str: ...
    @property
    def aliases(self) -> tuple[str, ...]: ...
    @property
    def product(self) -> str: ...
    @property
    def fixed(self) -> str | None: ...
    @property
    def origin(self) -> str: ...


def statement(finding: Finding) -> dict[str, Any]:
    vulnerability: dict[str, Any] = {"name": finding.vulnerability}
    if finding.aliases:
        vulnerability["aliases"] = list(finding.aliases)
    if finding.fixed is not None:
        action = f"Update to {finding.fixed}, which fixes it (from {finding.origin}), and build the package again."
    else:
        action = f"No fix is published (from {finding.origin}); watch for one and update to it."
    return {
        "vulnerability": vulnerability,
        "products": [{"@id": finding.product}],
        "status": "affected",
        "action_statement": action,
    }


def document(findings: Iterable[Finding], timestamp: str) -> dict[str, Any]:
    statements = [statement(finding) for finding in findings]
    digest = hashlib.sha256(json.dumps(statements, sort_keys=True).encode()).hexdigest()
    return {
        "@context": CONTEXT,
        "@id": f"https://movra-server.invalid/openvex/{digest}",
        "author": AUTHOR,
        "timestamp": timestamp,
        "version": 1,
        "statements": statements,
    }


def write(path: str, findings: Iterable[Finding], timestamp: str) -> None:
    atomic.replace_with(path, (json.dumps(document(findings, timestamp), indent=1, sort_keys=True) + "\n").encode())
