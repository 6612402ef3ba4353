"""The host paths that the package's Python source names, and what is done about each.

A Python package of Debian may name the installed system's files in its source: urllib3 its trust
store, the standard library the host's configuration. The ELF scan cannot see these, so this one
reads every shipped .py for string literals naming a host path of configuration, trust stores,
libraries or plug-ins, and applies the rules of python_host_path_rules.py: a rewrite, or the
reason the path stays. A path that no rule covers fails the build, naming the file.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable

import seal
from errors import fail
from python_host_path_rules import RULES, Rule

# A quoted literal that is a path below the host's configuration, libraries or shared data, or
# below /opt. Programs (/usr/bin), devices and state are not what this scan is for.
HOST_PATH = re.compile(rb"""(['"])(/(?:etc|lib|lib32|lib64|libx32|usr/lib|usr/lib32|usr/lib64|usr/libx32|"""
                       rb"""usr/local/lib|usr/share|usr/local/share|usr/local/etc|opt)(?:/[^'"\\\s]*)?)\1""")


def python_sources(tree: str) -> list[str]:
    found = []
    for directory, subdirectories, names in os.walk(tree):
        subdirectories.sort()
        found += [os.path.join(directory, name) for name in sorted(names)
                  if name.endswith(".py") and not os.path.islink(os.path.join(directory, name))]
    return found


def host_paths_of(source: bytes) -> list[str]:
    """The host paths that one file's source names, in their order, each once."""
    return list(dict.fromkeys(match.group(2).decode("utf-8", errors="replace") for match in HOST_PATH.finditer(source)))


def rule_for(relative: str, path: str, rules: Iterable[Rule] = RULES) -> Rule | None:
    for rule in rules:
        if re.search(rule.file, "/" + relative) and re.fullmatch(rule.path, path):
            return rule
    return None


def rewrite(source: bytes, rule: Rule, relative: str) -> bytes:
    """The source with the rule's rewrite applied; a file rewritten already (certifi, by the seal)
    stays as it is."""
    if rule.old in source:
        return source.replace(rule.old, rule.new)
    if rule.new in source:
        return source
    fail(f"{relative} is not the file the builder knows: it names no {rule.old.decode().strip()}")


def seal_sources(tree: str, rules: Iterable[Rule] = RULES) -> tuple[list[seal.HostPath], list[str]]:
    """Applies the rules to every .py of the staging tree. Returns each host path with its
    treatment and the files that it rewrote."""
    rules = tuple(rules)
    where: dict[tuple[str, str], list[str]] = {}
    rewritten = []
    for name in python_sources(tree):
        relative = os.path.relpath(name, tree)
        with open(name, "rb") as file:
            source = file.read()
        changed = source
        for path in host_paths_of(source):
            rule = rule_for(relative, path, rules)
            if rule is None:
                fail(f"{relative} names {path}, a host path that the package has no rule for "
                     f"(python_host_path_rules.py)")
            if rule.old:
                changed = rewrite(changed, rule, relative)
            where.setdefault((path, rule.treatment), []).append(relative)
        if changed != source:
            with open(name, "wb") as file:
                file.write(changed)
            rewritten.append(name)
    return [seal.HostPath(path, tuple(sorted(files)), treatment) for (path, treatment), files in sorted(where.items())], \
        rewritten
