"""The runtime's start-up hook, which site imports at every start (a venv's included): it points
OpenSSL at the host's trust store when the user has not.

The runtime's OpenSSL looks for trust only where Debian keeps it. Hosts of other families keep it
elsewhere, so at start-up the first of the bundles below that exists and the directories below
that exist are named in SSL_CERT_FILE and SSL_CERT_DIR: OpenSSL reads them when a context loads
its default trust, and every program that the server starts inherits them. When the user has set
either variable, both are left exactly as they are; where the host has none of these, nothing is
set and verification fails as OpenSSL's own does.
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


def point_at_host_trust(environ):
    if "SSL_CERT_FILE" in environ or "SSL_CERT_DIR" in environ:
        return
    bundle = next((path for path in BUNDLES if os.path.isfile(path)), None)
    directories = [path for path in DIRECTORIES if os.path.isdir(path)]
    if bundle:
        environ["SSL_CERT_FILE"] = bundle
    if directories:
        environ["SSL_CERT_DIR"] = ":".join(directories)


point_at_host_trust(os.environ)
