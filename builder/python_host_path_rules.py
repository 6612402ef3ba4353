"""What is done about each host path that the package's Python source names: one rule a line, the
first whose file and path match deciding. A rule that rewrites gives the text it replaces and its
replacement; a rule that leaves the path says why. A path that no rule matches fails the build.

`file` is searched in the file's path inside the package; `path` must match the whole literal.
"""

from __future__ import annotations

import dataclasses

import seal


@dataclasses.dataclass(frozen=True)
class Rule:
    file: str  # a pattern searched in the file's path inside the package
    path: str  # a pattern that the whole path must match
    treatment: str
    old: bytes = b""  # for a rewrite: the source as Debian ships it
    new: bytes = b""  # and as the package ships it


# The trust store that the start-up finds is the one OpenSSL loads by default; a library that names
# Debian's path itself ignores it.
URLLIB3_POOL = b"        ca_certs='/etc/ssl/certs/ca-certificates.crt',\n"
PACKAGE_URLLIB3_POOL = b"        ca_certs=None,\n"

TRUST_STORE = r"/etc/(ssl|pki)(/.*)?"

RULES: tuple[Rule, ...] = (
    Rule(r"/urllib3/connectionpool\.py$", r"/etc/ssl/certs/ca-certificates\.crt",
         "urllib3's default trust store for HTTPS pools: rewritten to none, so that its context loads "
         "OpenSSL's default, the store that the start-up found or the user's SSL_CERT_FILE",
         URLLIB3_POOL, PACKAGE_URLLIB3_POOL),
    Rule(r"/certifi/core\.py$", r"/etc/ssl/certs/ca-certificates\.crt",
         "certifi's where(): rewritten to answer SSL_CERT_FILE, the store that the start-up found or the "
         "user's; Debian's path only where that is unset",
         seal.CERTIFI_WHERE, seal.PACKAGE_CERTIFI_WHERE),
    Rule(r"/python3\.\d+/sitecustomize\.py$", TRUST_STORE,
         "the start-up's search for the host's trust store, which it names in SSL_CERT_FILE and SSL_CERT_DIR "
         "unless the user has"),
    Rule(r"/python3\.\d+/sitecustomize\.py$", r"/etc/magic:",
         "the host's local additions to libmagic's database, which the package's libmagic reads before its "
         "own database unless the user names MAGIC: the host's configuration"),
    Rule(r"/magic/loader\.py$", r"/(opt|usr)/local/lib|/opt/homebrew/lib",
         "python-magic's search for libmagic on macOS only; on Linux it asks find_library, which answers "
         "from the package"),
    Rule(r"/python3\.\d+/mimetypes\.py$", r"(/usr/local)?/etc/.*mime\.types|/usr/local/lib/netscape/mime\.types",
         "the host's MIME types, which mimetypes.init reads: the host's configuration"),
    Rule(r"/python3\.\d+/mailcap\.py$", r"(/usr/local)?/etc/mailcap",
         "the host's mailcap: the host's configuration"),
    Rule(r"/python3\.\d+/platform\.py$", r"(/usr/lib|/etc)/os-release",
         "the host's identity, which platform.freedesktop_os_release reports"),
    Rule(r"/python3\.\d+/gettext\.py$", r"/usr/share/locale-langpack",
         "Ubuntu's language packs: the host's translations, which gettext.find tries after the directory "
         "that it is given"),
    Rule(r"/python3\.\d+/pathlib/_abc\.py$", r"/etc/hosts",
         "an example in a comment on resolving links; nothing opens it"),
    Rule(r"/python3\.\d+/pydoc_data/topics\.py$", r"/usr/local/lib/pythonX\.Y/os\.pyc",
         "an example in the language reference that pydoc shows; nothing opens it"),
    Rule(r"/python3\.\d+/ctypes/_aix\.py$", r"/lib",
         "AIX's library directory, read on AIX only"),
    Rule(r"/numpy/(distutils/)?__config__\.py$", r"/usr(/local)?/lib(/.*)?",
         "numpy's record of how Debian built it, which show_config prints; nothing is loaded from it"),
    Rule(r"/numpy/lib/_utils_impl\.py$", r"/usr/lib/\{multiarch\}/python3-numpy/numpy/_core/include",
         "Debian's numpy.get_include(): the headers of the host's numpy for an extension's build, which the "
         "package's refusing pyconfig.h stops first"),
    Rule(r"/numpy/distutils/", r"/(usr|opt)(/.*)?|/etc/(ld\.so\.conf|xlf\.cfg|opt/ibmcmp/.*)",
         "numpy.distutils' search for libraries, headers and compilers in an extension's build, which the "
         "package's refusing pyconfig.h stops first"),
    Rule(r"/numpy/testing/_private/extbuild\.py$", r"/opt/local/",
         "numpy's test helper for building an extension, which the package's refusing pyconfig.h stops first"),
    Rule(r"/numpy/lib/utils\.py$", r"/usr/lib/[^/]+/openblas-pthread/libopenblas[^/]*\.so",
         "an example in show_runtime's documentation; nothing opens it"),
    Rule(r"/numpy/lib/tests/test__datasource\.py$", r"/etc/shadow",
         "a test's example of a file that it must not open"),
    Rule(r"/platformdirs/unix\.py$", r"/etc/xdg",
         "the XDG default of site_config_dir, when XDG_CONFIG_DIRS is unset: the host's configuration"),
    Rule(r"/python3\.\d+/_sysconfigdata_[^/]*\.py$", r"/usr/share/zoneinfo:/usr/lib/zoneinfo:.*",
         "zoneinfo's search path (TZPATH): the host's zone data, which wins over the package's"),
)
