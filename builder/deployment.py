"""The Kubernetes Deployment of the image, written with it from a template whose @NAME@ fields
take the image's facts. Each value goes in as a JSON string or number, which YAML reads as it is
meant: a version such as 1.10 stays a string, and no value can open a key of its own."""

from __future__ import annotations

import json
import re

import atomic
from errors import fail


def render(template: str, values: dict[str, str | int]) -> str:
    def value(match: re.Match[str]) -> str:
        name = match.group(1)
        if name not in values:
            fail(f"the Deployment's template names @{name}@, which the image does not give")
        return json.dumps(values[name])
    return re.sub(r"@([A-Z_]+)@", value, template)


def write(template_path: str, target: str, values: dict[str, str | int]) -> None:
    with open(template_path, encoding="utf-8") as file:
        text = render(file.read(), values)
    atomic.replace_with(target, text.encode("utf-8"))
