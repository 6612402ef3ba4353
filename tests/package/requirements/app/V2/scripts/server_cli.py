"""The application of the requirements tests: what its two pinned wheels answer, a pure one and
the PyYAML wheel that takes the place of Debian's python3-yaml, and where each comes from.

    server_cli.py report    writes one JSON object of those answers and ends with status 0
"""

import importlib.metadata
import importlib.util
import json
import sys

import movra_pinned
import yaml


def report():
    return {
        "pinned": movra_pinned.greeting(),
        "yaml": yaml.origin(),
        "versions": {name: importlib.metadata.version(name) for name in ("movra-pinned", "PyYAML")},
        # Debian's C extension of python3-yaml stays out with the rest of its modules.
        "debian_extension": importlib.util.find_spec("_yaml") is not None,
    }


if __name__ == "__main__":
    if sys.argv[1:] != ["report"]:
        sys.exit("usage: server_cli.py report")
    print(json.dumps(report(), sort_keys=True))
