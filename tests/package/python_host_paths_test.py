"""The builder's rules for host paths in the package's Python source and for its build variables,
as tables: what the scan finds, which rule decides, what a rewrite leaves, what is refused.

    python_host_paths_test.py PACKAGING_DIR CACHE_DIR

The builder's libraries are brought into CACHE_DIR as a build brings them.
"""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
from trees import write  # noqa: E402
import build_variables  # noqa: E402
import python_host_path_rules  # noqa: E402
import python_host_paths  # noqa: E402
import seal  # noqa: E402
from errors import BuildError  # noqa: E402

STDLIB = "runtime/lib/python3.11"
SITE = "runtime/lib/python3/dist-packages"
DEBIAN_POOL = (b"class HTTPSConnectionPool(HTTPConnectionPool):\n    def __init__(\n        self,\n"
               b"        cert_reqs='CERT_REQUIRED',\n" + python_host_path_rules.URLLIB3_POOL +
               b"        ssl_version=None,\n    ):\n        pass\n")


class Scan(unittest.TestCase):
    def test_table(self):
        cases = [
            (b"ca_certs='/etc/ssl/certs/ca-certificates.crt',", ["/etc/ssl/certs/ca-certificates.crt"]),
            (b'files = ["/etc/mime.types", "/usr/local/etc/mime.types"]', ["/etc/mime.types", "/usr/local/etc/mime.types"]),
            (b"a = '/usr/lib/x86_64-linux-gnu'\nb = '/usr/lib/x86_64-linux-gnu'", ["/usr/lib/x86_64-linux-gnu"]),  # once
            (b"p = '/opt/vendor/plugins'", ["/opt/vendor/plugins"]),
            (b"d = '/lib'", ["/lib"]),
            (b"tz = '/usr/share/zoneinfo:/usr/lib/zoneinfo'", ["/usr/share/zoneinfo:/usr/lib/zoneinfo"]),
            # programs, devices, state, a path inside a longer string and a relative one are not for this scan
            (b"sh = '/bin/sh'; env = '/usr/bin/env'; null = '/dev/null'; run = '/var/run'", []),
            (b"text = 'see /etc/hosts'; name = 'etc/ssl'", []),
            (b"f'{_runtime}/lib/python3.11'", []),  # the package's own build variables
            (b"'/etc/ssl\"", []),  # quotes that do not pair
        ]
        for source, paths in cases:
            with self.subTest(source=source):
                self.assertEqual(python_host_paths.host_paths_of(source), paths)


class Rules(unittest.TestCase):
    def test_table(self):
        store = "/etc/ssl/certs/ca-certificates.crt"
        cases = [
            (f"{SITE}/urllib3/connectionpool.py", store, "urllib3's default trust store for HTTPS pools: rewritten"),
            (f"{SITE}/certifi/core.py", store, "certifi's where(): rewritten"),
            (f"{STDLIB}/sitecustomize.py", "/etc/pki/tls/certs/ca-bundle.crt", "the start-up's search"),
            (f"{STDLIB}/mimetypes.py", "/etc/httpd/conf/mime.types", "the host's MIME types"),
            (f"{STDLIB}/mimetypes.py", "/usr/local/lib/netscape/mime.types", "the host's MIME types"),
            (f"{STDLIB}/mailcap.py", "/usr/local/etc/mailcap", "the host's mailcap"),
            (f"{STDLIB}/platform.py", "/usr/lib/os-release", "the host's identity"),
            (f"{STDLIB}/_sysconfigdata__x86_64-linux-gnu.py", "/usr/share/zoneinfo:/usr/lib/zoneinfo:/etc/zoneinfo",
             "zoneinfo's search path"),
            # a rule holds for its own file only
            (f"{SITE}/urllib3/poolmanager.py", store, None),
            (f"{SITE}/other/connectionpool.py", store, None),
            (f"{STDLIB}/mimetypes.py", store, None),
            (f"{STDLIB}/mimetypes.py", "/etc/mime.types.d", None),
            (f"{STDLIB}/_sysconfigdata__x86_64-linux-gnu.py", "/usr/include/python3.11", None),
            ("app/server.py", "/etc/pki/tls/certs/ca-bundle.crt", None),
        ]
        for relative, path, treatment in cases:
            with self.subTest(relative=relative, path=path):
                rule = python_host_paths.rule_for(relative, path)
                if treatment is None:
                    self.assertIsNone(rule)
                else:
                    self.assertIsNotNone(rule)
                    self.assertTrue(rule.treatment.startswith(treatment), rule.treatment)


class Seal(unittest.TestCase):
    def test_urllib3_names_no_trust_store_and_is_listed(self):
        with tempfile.TemporaryDirectory() as tree:
            pool = write(tree, f"{SITE}/urllib3/connectionpool.py", DEBIAN_POOL)
            write(tree, f"{STDLIB}/mailcap.py", b"paths = ['/etc/mailcap', '/usr/local/etc/mailcap']\n")
            write(tree, "app/server.py", b"print('/usr/bin/env')\n")
            paths, rewritten = python_host_paths.seal_sources(tree)
            self.assertEqual(rewritten, [pool])
            with open(pool, "rb") as file:
                source = file.read()
            self.assertNotIn(b"/etc/ssl", source)
            self.assertIn(b"        ca_certs=None,\n        ssl_version=None,\n", source)
            self.assertEqual([(entry.path, entry.objects) for entry in paths],
                             [("/etc/mailcap", (f"{STDLIB}/mailcap.py",)),
                              ("/etc/ssl/certs/ca-certificates.crt", (f"{SITE}/urllib3/connectionpool.py",)),
                              ("/usr/local/etc/mailcap", (f"{STDLIB}/mailcap.py",))])
            self.assertTrue(all(isinstance(entry, seal.HostPath) and entry.treatment for entry in paths))

    def test_certifi_rewritten_by_the_seal_is_kept_and_listed(self):
        with tempfile.TemporaryDirectory() as tree:
            source = seal.DEBIAN_CERTIFI + b"\n\n\n" + seal.PACKAGE_CERTIFI_WHERE
            core = write(tree, f"{SITE}/certifi/core.py", source)
            paths, rewritten = python_host_paths.seal_sources(tree)
            self.assertEqual(rewritten, [])
            with open(core, "rb") as file:
                self.assertEqual(file.read(), source)
            self.assertEqual([entry.path for entry in paths], ["/etc/ssl/certs/ca-certificates.crt"])

    def test_refusals(self):
        cases = [
            # a host path that no rule covers, in the application's own code
            ("app/tls.py", b"BUNDLE = '/etc/pki/tls/certs/ca-bundle.crt'\n",
             "app/tls.py names /etc/pki/tls/certs/ca-bundle.crt, a host path that the package has no rule for"),
            (f"{SITE}/vendor/loader.py", b"PLUGINS = '/usr/lib/x86_64-linux-gnu/vendor-plugins'\n",
             f"{SITE}/vendor/loader.py names /usr/lib/x86_64-linux-gnu/vendor-plugins, a host path"),
            # a urllib3 that names the store otherwise than the rule knows
            (f"{SITE}/urllib3/connectionpool.py", b"CA = '/etc/ssl/certs/ca-certificates.crt'\n",
             f"{SITE}/urllib3/connectionpool.py is not the file the builder knows"),
        ]
        for relative, source, message in cases:
            with self.subTest(relative=relative), tempfile.TemporaryDirectory() as tree:
                path = write(tree, relative, source)
                with self.assertRaises(BuildError) as raised:
                    python_host_paths.seal_sources(tree)
                self.assertTrue(str(raised.exception).startswith(message), str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), source)


class BuildVariables(unittest.TestCase):
    RUNTIME = "/srv/pkg/runtime"

    def placed(self, variables):
        """The variables as the package's rewritten module gives them, the runtime at RUNTIME."""
        namespace = {"__file__": f"{self.RUNTIME}/lib/python3.11/_sysconfigdata__x86_64-linux-gnu.py"}
        exec(build_variables.module_source(variables, "x86_64-linux-gnu", "3.11"), namespace)
        return namespace["build_time_vars"]

    def test_table(self):
        r = self.RUNTIME
        cases = [
            ("INCLUDEPY", "/usr/include/python3.11", f"{r}/include/python3.11"),
            ("CONFINCLUDEPY", "/usr/include/x86_64-linux-gnu/python3.11", f"{r}/include/python3.11"),
            ("INCLUDEDIR", "/usr/include", f"{r}/include"),
            ("LIBDIR", "/usr/lib/x86_64-linux-gnu", f"{r}/lib"),
            ("LIBPL", "/usr/lib/python3.11/config-3.11-x86_64-linux-gnu", f"{r}/lib/python3.11/config-3.11-x86_64-linux-gnu"),
            ("BINLIBDEST", "/usr/lib/x86_64-linux-gnu/python3.11", f"{r}/lib/python3.11"),
            ("LIBPC", "/usr/lib/x86_64-linux-gnu/pkgconfig", f"{r}/lib/pkgconfig"),
            ("prefix", "/usr", r),
            ("BINDIR", "/usr/bin", f"{r}/bin"),
            ("WHEEL_PKG_DIR", "/usr/share/python-wheels/", f"{r}/share/python-wheels/"),
            ("MODULE_NIS_CFLAGS", "-I/usr/include/tirpc", f"-I{r}/include/tirpc"),
            ("LDFLAGS", "-L/usr/lib/x86_64-linux-gnu -lm", f"-L{r}/lib -lm"),
            ("CONFIG_ARGS", "'--prefix=/usr' '--libdir=/usr/lib/x86_64-linux-gnu'", f"'--prefix={r}' '--libdir={r}/lib'"),
            ("DESTDIRS", "/usr /usr/lib/python3.11/lib-dynload", f"{r} {r}/lib/python3.11/lib-dynload"),
            # Debian's build tree names nothing of the package: its words go
            ("abs_builddir", "/build/reproducible-path/python3.11-3.11.2/build-shared", ""),
            ("RUNSHARED", "LD_LIBRARY_PATH=/build/python3.11/build-shared", ""),
            ("CFLAGS", "-g -ffile-prefix-map=/build/python3.11=. -O2", "-g -O2"),
            # the host's programs that a build runs, and zoneinfo's search path, stay
            ("INSTALL", "/usr/bin/install -c", "/usr/bin/install -c"),
            ("SHELL", "/bin/sh", "/bin/sh"),
            ("TZPATH", "/usr/share/zoneinfo:/etc/zoneinfo", "/usr/share/zoneinfo:/etc/zoneinfo"),
            # no paths at all; braces and quotes as they were
            ("CC", "x86_64-linux-gnu-gcc -pthread", "x86_64-linux-gnu-gcc -pthread"),
            ("DEFS", "-DX='{a}' -I/usr/include", f"-DX='{{a}}' -I{r}/include"),
        ]
        got = self.placed({name: value for name, value, _ in cases} | {"SIZEOF_INT": 4})
        for name, value, expected in cases:
            with self.subTest(name=name, value=value):
                self.assertEqual(got[name], expected)
        self.assertEqual(got["SIZEOF_INT"], 4)
        self.assertEqual(sorted(got), sorted([name for name, _, _ in cases] + ["SIZEOF_INT"]))

    def test_a_directory_without_a_place_is_refused(self):
        for value in ("/opt/python/include", "-I/etc/python", "/lib/x86_64-linux-gnu"):
            with self.subTest(value=value), self.assertRaisesRegex(BuildError, "^the build variable X names /"):
                build_variables.module_source({"X": value}, "x86_64-linux-gnu", "3.11")

    def test_the_rewritten_module_names_no_host_path(self):
        source = build_variables.module_source({"LIBDIR": "/usr/lib/x86_64-linux-gnu", "INCLUDEPY": "/usr/include"},
                                               "x86_64-linux-gnu", "3.11")
        self.assertEqual(python_host_paths.host_paths_of(source.encode()), [])


if __name__ == "__main__":
    unittest.main()
