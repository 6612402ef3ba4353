"""The service's identity as the package and its image state it: its licence, an SPDX expression
checked by license-expression against SPDX's list, its revision, and the time of every file."""

from __future__ import annotations

from errors import fail

# What an application that states no licence is declared under: SPDX's word for "not stated".
NO_ASSERTION = "NOASSERTION"
# Licences of one's own, which SPDX's list cannot know.
OWN_PREFIX = "LicenseRef-"


def checked_licence(expression: str) -> str:
    """The expression in SPDX's own spelling (`mit` is `MIT`); a symbol that SPDX does not know
    (but a LicenseRef- of one's own) or a malformed expression fails the build."""
    text = expression.strip()
    if text == NO_ASSERTION:
        return text
    from license_expression import get_spdx_licensing
    info = get_spdx_licensing().validate(text)
    if text and not info.errors:
        return str(info.normalized_expression)
    if info.invalid_symbols and all(symbol.startswith(OWN_PREFIX) for symbol in info.invalid_symbols):
        # Only licences of one's own are unknown: the expression stands as written.
        return text
    unknown = [symbol for symbol in info.invalid_symbols if symbol and not symbol.startswith(OWN_PREFIX)]
    what = f"unknown licence {' '.join(unknown)}" if unknown else "not an SPDX expression"
    fail(f"MOVRA_PACKAGE_LICENSE: {text!r}: {what} (an SPDX licence expression such as "
         f"\"MIT OR Apache-2.0\", or {NO_ASSERTION})")


def revision_of(revision_file: str) -> str:
    """The commit that the service's sources are at; empty when none is known."""
    with open(revision_file) as file:
        return file.read().strip()


def epoch_of(epoch_file: str) -> int:
    """The time of every file that the build writes, in seconds since 1970, as `package.py epoch`
    wrote it."""
    with open(epoch_file) as file:
        text = file.read().strip()
    if not text.isdigit():
        fail(f"{epoch_file}: {text!r} is no time in seconds since 1970 (write it anew with package.py epoch)")
    return int(text)
