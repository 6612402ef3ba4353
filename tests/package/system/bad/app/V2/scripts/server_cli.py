"""A server that fails at once: the release that an upgrade must roll back."""

import sys

sys.exit("this release cannot start")
