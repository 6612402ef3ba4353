"""The runtime's start-up hook, which site imports at every start (a venv's included): it points
OpenSSL at the host's trust store where the user has not.

The runtime's OpenSSL looks for trust only where Debian keeps it. Hosts of other families keep it
elsewhere, so at start-up SSL_CERT_FILE names the first of the bundles below that is a regular
file this process can read, and SSL_CERT_DIR the directories below that exist: OpenSSL reads them
when a context loads its default trust, and every program that the server starts inherits them.
Each is filled on its own, only when the user has not set it: a profile that sets one alone
still leaves OpenSSL the other. Where the host has none of these, that one stays unset and
verification fails as OpenSSL's own does.

Where the package carries libmagic (which shipped code loads by name), its copy reads its database
from _PKGM in place of MAGIC, and the hook sets it: the user's MAGIC, else the host's local
additions and the package's own database. A host program that the server starts keeps MAGIC's
meaning and the host's database.
"""

import os

# The places of each distribution family, in the order of the search.
BUNDLES = (
    "/etc/ssl/certs/ca-certificates.crt",  # Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",  # Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",  # SUSE
    "/etc/pki/tls/cacert.pem",  # older RHEL derivatives
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  # RHEL 7 and later, CentOS
    "/etc/ssl/cert.pem",  # Alpine
)
DIRECTORIES = ("/etc/ssl/certs", "/etc/pki/tls/certs")


def readable_bundle(path):
    # A bundle that exists but cannot be read (mode 600, another user) would hide a later one.
    return os.path.isfile(path) and os.access(path, os.R_OK)


def point_at_host_trust(environ):
    if "SSL_CERT_FILE" not in environ:
        bundle = next((path for path in BUNDLES if readable_bundle(path)), None)
        if bundle:
            environ["SSL_CERT_FILE"] = bundle
    if "SSL_CERT_DIR" not in environ:
        directories = [path for path in DIRECTORIES if os.path.isdir(path)]
        if directories:
            environ["SSL_CERT_DIR"] = ":".join(directories)


# runtime/lib/python3.X/sitecustomize.py
RUNTIME = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAGIC_DATABASE = os.path.join(RUNTIME, "share", "misc", "magic")


def point_libmagic_at_own_database(environ):
    if os.path.isfile(MAGIC_DATABASE + ".mgc"):
        environ["_PKGM"] = environ.get("MAGIC") or "/etc/magic:" + MAGIC_DATABASE


point_at_host_trust(os.environ)
point_libmagic_at_own_database(os.environ)
