"""The audit of the locks: its pieces as tables over the fixture files of tests/package/audit/ (a
changelog, the archive's signed indexes, a security tracker JSON file, an OSV directory), and the
builder's audit command run on a copy of the Debian 12 lock set back to an older libexpat1,
against the archive itself (the package's builds fetch from it too; without it this fails).

    audit_test.py PACKAGING_DIR CACHE_DIR

The builder's libraries are brought into CACHE_DIR as a build brings them, and the audit reads the
archive through apt's state there.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
PACKAGING = os.path.abspath(sys.argv.pop(1))
CACHE = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, PACKAGING)
import builder_libraries  # noqa: E402

builder_libraries.bring(CACHE)
import audit  # noqa: E402
import debian_lock  # noqa: E402
import openvex  # noqa: E402
from debian.debian_support import Version  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "audit")
LOCK = os.path.join(PACKAGING, "lock", "bookworm-amd64.lock")
OLD_EXPAT = "2.5.0-1+deb12u3"
EXPAT_PURL = "pkg:deb/debian/libexpat1@2.5.0-1%2Bdeb12u3?arch=amd64&distro=debian-12&upstream=expat"


def product(name, version, source):
    record = debian_lock.Record(name, version, "amd64", "0" * 64)
    return audit.Product(name, version, source, debian_lock.purl(record, "bookworm", source))


class PackageURLs(unittest.TestCase):
    def test_table(self):
        cases = [
            (("libexpat1", "2.5.0-1+deb12u5", "amd64"), "bookworm", "expat",
             "pkg:deb/debian/libexpat1@2.5.0-1%2Bdeb12u5?arch=amd64&distro=debian-12&upstream=expat"),
            (("libcrypt1", "1:4.4.33-2", "amd64"), "bookworm", "libxcrypt",
             "pkg:deb/debian/libcrypt1@1:4.4.33-2?arch=amd64&distro=debian-12&upstream=libxcrypt"),
            (("libssl3", "3.0.22-1~deb12u2", "arm64"), "bookworm", "openssl",
             "pkg:deb/debian/libssl3@3.0.22-1~deb12u2?arch=arm64&distro=debian-12&upstream=openssl"),
            (("libstdc++6", "14.2.0-19", "amd64"), "trixie", "gcc-14",
             "pkg:deb/debian/libstdc%2B%2B6@14.2.0-19?arch=amd64&distro=debian-13&upstream=gcc-14"),
            (("tzdata", "2025b-0+deb12u2", "all"), "bookworm", "tzdata",
             "pkg:deb/debian/tzdata@2025b-0%2Bdeb12u2?arch=all&distro=debian-12&upstream=tzdata"),
        ]
        for (name, version, architecture), release, source, expected in cases:
            with self.subTest(name=name):
                record = debian_lock.Record(name, version, architecture, "0" * 64)
                self.assertEqual(debian_lock.purl(record, release, source), expected)


class ArchiveData(unittest.TestCase):
    def test_madison(self):
        text = ("  libexpat1 | 2.5.0-1+deb12u5 | http://deb.debian.org/debian-security bookworm-security/main amd64 Packages\n"
                "  libexpat1 | 2.5.0-1+deb12u2 | http://deb.debian.org/debian bookworm/main amd64 Packages\n"
                "    libssl3 | 3.0.17-1~deb12u2 | http://deb.debian.org/debian bookworm-updates/main amd64 Packages\n"
                "    libssl3 | 3.0.22-1~deb12u2 | http://deb.debian.org/debian-security bookworm-security/main amd64 Packages\n"
                "    libssl3 | 3.0.20-1~deb12u2 | http://deb.debian.org/debian bookworm/main amd64 Packages\n"
                "      tzdata | 2025b-0+deb12u2 | http://deb.debian.org/debian bookworm/main all Packages\n"
                "W: some warning of apt\n")
        served = audit.parse_madison(text)
        self.assertEqual(served["libexpat1"], [("2.5.0-1+deb12u5", "bookworm-security"),
                                               ("2.5.0-1+deb12u2", "bookworm")])
        cases = [
            ("libexpat1", ("2.5.0-1+deb12u5", "bookworm-security")),
            ("libssl3", ("3.0.22-1~deb12u2", "bookworm-security")),  # newest by Debian's order, not the first
            ("tzdata", ("2025b-0+deb12u2", "bookworm")),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(audit.newest(served[name]), expected)
        self.assertEqual(set(served), {"libexpat1", "libssl3", "tzdata"})

    def test_changelog_entries(self):
        with open(os.path.join(FIXTURES, "changelog")) as file:
            text = file.read()
        cases = [
            ("1.0-1", "1.0-1+deb12u3", [("1.0-1+deb12u3", ["CVE-2026-0003", "CVE-2026-0001"]),
                                        ("1.0-1+deb12u2", []),
                                        ("1.0-1+deb12u1", ["CVE-2026-0001", "CVE-2026-0002"])]),
            ("1.0-1+deb12u1", "1.0-1+deb12u3", [("1.0-1+deb12u3", ["CVE-2026-0003", "CVE-2026-0001"]),
                                                ("1.0-1+deb12u2", [])]),
            ("1.0-1+deb12u1", "1.0-1+deb12u2", [("1.0-1+deb12u2", [])]),
            ("1.0-1+deb12u3", "1.0-1+deb12u3", []),
            # A locked version the changelog never names: the entries after it by Debian's order.
            ("1.0-1+deb12u1~1", "1.0-1+deb12u2", [("1.0-1+deb12u2", []),
                                                  ("1.0-1+deb12u1", ["CVE-2026-0001", "CVE-2026-0002"])]),
        ]
        for locked, available, expected in cases:
            with self.subTest(locked=locked, available=available):
                self.assertEqual(audit.changelog_entries(text, locked, available), expected)

    def test_suite_dates(self):
        # The Date: of the signed part, not the signature's; a file of another kind is passed over.
        self.assertEqual(audit.suite_dates(os.path.join(FIXTURES, "lists")),
                         {"bookworm": "Sat, 11 Jul 2026 10:16:37 UTC",
                          "bookworm-security": "Fri, 18 Dec 2026 23:22:31 UTC"})
        self.assertEqual(audit.iso_time("Fri, 18 Dec 2026 23:22:31 UTC"), "2026-12-18T23:22:31Z")
        self.assertEqual(audit.iso_time("Sat, 19 Dec 2026 02:10:06 +0100"), "2026-12-19T01:10:06Z")


class Verdicts(unittest.TestCase):
    def test_security_update_table(self):
        locked = audit.Locked(debian_lock.Record("libdemo", "1.0-1", "amd64", "0" * 64), "bookworm", "amd64",
                              "demo.lock", True)
        cases = [
            ("bookworm-security", [], True),  # from the security suite, whatever its changelog says
            ("bookworm", [("1.0-1+deb12u1", ["CVE-2026-0001"])], True),  # a point release's CVE fix
            ("bookworm-updates", [("1.0-1+deb12u1", []), ("1.0-1+deb12u2", ["CVE-2026-0001"])], True),
            ("bookworm", [("1.0-1+deb12u1", [])], False),
            ("bookworm-updates", [], False),
        ]
        for suite, entries, security in cases:
            with self.subTest(suite=suite, entries=entries):
                behind = audit.Behind(locked, "1.0-1+deb12u2", suite, entries, "libdemo's changelog")
                self.assertEqual(behind.security, security)
                said = audit.describe(behind)
                self.assertTrue(said.startswith(f"libdemo 1.0-1 -> 1.0-1+deb12u2 from {suite}"), said)
                self.assertEqual(", a security update;" in said, security)

    def test_what_ships(self):
        lock = os.path.join(PACKAGING, "lock")
        packages = audit.read_locks([LOCK], [os.path.join(lock, "toolchain-amd64.lock")],
                                    [os.path.join(lock, "builder.lock")])
        shipped = {(p.record.name, os.path.basename(p.lock)): p.shipped for p in packages}
        cases = [
            (("libexpat1", "bookworm-amd64.lock"), True),
            (("dpkg", "bookworm-amd64.lock"), True),  # the whole runtime's lock counts
            (("libc6-dev", "toolchain-amd64.lock"), True),  # linked into the static programs
            (("libstdc++-12-dev", "toolchain-amd64.lock"), True),
            (("libc6", "toolchain-amd64.lock"), False),  # the compiler's own C library
            (("g++-12", "toolchain-amd64.lock"), False),
            (("python3-debian", "builder.lock"), False),
        ]
        for key, expected in cases:
            with self.subTest(package=key):
                self.assertEqual(shipped[key], expected)
        # Once the package is built, only what its SBOM names ships of the runtime's lock.
        in_package = audit.sbom_packages(os.path.join(FIXTURES, "sbom.spdx.json"))
        self.assertEqual(in_package, {"libexpat1", "libc6"})
        packages = audit.read_locks([LOCK], [os.path.join(lock, "toolchain-amd64.lock")], [], in_package)
        self.assertEqual(sorted((p.record.name, os.path.basename(p.lock)) for p in packages if p.shipped),
                         [("libc6", "bookworm-amd64.lock"), ("libc6-dev", "toolchain-amd64.lock"),
                          ("libexpat1", "bookworm-amd64.lock"), ("libgcc-12-dev", "toolchain-amd64.lock"),
                          ("libstdc++-12-dev", "toolchain-amd64.lock")])

    def test_what_fails(self):
        def behind(name, shipped, suite, entries, available="2-1"):
            locked = audit.Locked(debian_lock.Record(name, "1-1", "amd64", "0" * 64), "bookworm", "amd64",
                                  "demo.lock", shipped)
            return audit.Behind(locked, available, suite, entries, "a changelog")

        def finding(name, fixed):
            return audit.Finding("CVE-2026-1", (), f"pkg:pypi/{name}@1", name, "1", fixed, "osv")

        cases = [
            ([behind("libssl3", True, "bookworm-security", [])], [], ["libssl3"]),
            ([behind("gcc-12", False, "bookworm-security", [("2-1", ["CVE-2026-1"])])], [], []),  # builds only
            ([behind("tzdata", True, "bookworm-updates", [("2-1", [])])], [], []),  # no security update
            ([behind("gone", True, "", [], available="")], [], []),  # no longer served: told, not failed
            ([], [finding("movra-pure", "1.1")], ["movra-pure"]),
            ([], [finding("movra-pure", None)], []),  # open, no fix to take
            ([behind("libexpat1", True, "bookworm", [("2-1", ["CVE-2026-1"])])],
             [finding("libexpat1", "2-1")], ["libexpat1"]),
        ]
        for late, findings, expected in cases:
            with self.subTest(behind=[b.locked.record.name for b in late], findings=[f.name for f in findings]):
                self.assertEqual(audit.failing(late, findings), expected)

    def test_cves_once_each(self):
        locked = audit.Locked(debian_lock.Record("libdemo", "1.0-1", "amd64", "0" * 64), "bookworm", "amd64",
                              "demo.lock", True)
        behind = audit.Behind(locked, "1.0-1+deb12u3", "bookworm", [("1.0-1+deb12u3", ["CVE-2026-0003", "CVE-2026-0001"]),
                                                                     ("1.0-1+deb12u1", ["CVE-2026-0001", "CVE-2026-0002"])],
                              "libdemo's changelog")
        self.assertEqual(behind.cves, ["CVE-2026-0003", "CVE-2026-0001", "CVE-2026-0002"])
        self.assertIn("names 3 CVEs in 2 entries since: 1.0-1+deb12u3: CVE-2026-0003 CVE-2026-0001; "
                      "1.0-1+deb12u1: CVE-2026-0001 CVE-2026-0002", audit.describe(behind))


class OutsideData(unittest.TestCase):
    def test_tracker(self):
        with open(os.path.join(FIXTURES, "tracker.json")) as file:
            data = json.load(file)
        cases = [
            (product("libexpat1", OLD_EXPAT, "expat"), "bookworm",
             [("CVE-2026-99001", None), ("CVE-2026-99002", "2.5.0-1+deb12u4"), ("CVE-2026-99005", None)]),
            # The fix is the locked version: resolved for it.
            (product("libexpat1", "2.5.0-1+deb12u4", "expat"), "bookworm",
             [("CVE-2026-99001", None), ("CVE-2026-99005", None)]),
            (product("libexpat1", "2.9.0-1~deb13u1", "expat"), "trixie", []),
            (product("zlib1g", "1:1.2.13.dfsg-1", "zlib"), "bookworm", [("CVE-2026-99006", None)]),
            (product("libffi8", "3.4.4-1", "libffi"), "bookworm", []),
        ]
        for subject, release, expected in cases:
            with self.subTest(name=subject.name, version=subject.version, release=release):
                findings = audit.tracker_findings(data, release, [subject], "tracker.json")
                self.assertEqual([(f.vulnerability, f.fixed) for f in findings], expected)
                self.assertTrue(all(f.product == subject.purl for f in findings))

    def test_osv(self):
        records = audit.read_osv(os.path.join(FIXTURES, "osv"))
        self.assertEqual(len(records), 5)
        debian = [
            (product("libexpat1", OLD_EXPAT, "expat"),
             [("CVE-2026-98001", ("DEBIAN-CVE-2026-98001",), None),
              ("CVE-2026-98002", ("DSA-9001-1", "CVE-2026-98003"), "2.5.0-1+deb12u4")]),
            (product("libexpat1", "2.5.0-1+deb12u5", "expat"),
             [("CVE-2026-98001", ("DEBIAN-CVE-2026-98001",), None)]),
            (product("zlib1g", "1:1.2.13.dfsg-1", "zlib"), []),
        ]
        for subject, expected in debian:
            with self.subTest(name=subject.name, version=subject.version):
                findings = audit.osv_findings(records, "Debian:12", [subject], by_source=True)
                self.assertEqual([(f.vulnerability, f.aliases, f.fixed) for f in findings], expected)
        wheels = [
            ("movra-pure", "1.0", [("PYSEC-2026-1", "1.1")]),  # its record names the project Movra_Pure
            ("movra-pure", "0.9", [("CVE-2026-98004", None), ("PYSEC-2026-1", "1.1")]),
            ("movra-pure", "0.4", [("CVE-2026-98004", None)]),
            ("movra-pure", "1.1", []),  # the withdrawn record names every version
            ("movra-binary", "1.0", [("CVE-2026-98004", None)]),
            ("movra-binary", "1.0.1", []),
        ]
        for name, version, expected in wheels:
            with self.subTest(name=name, version=version):
                subject = audit.Product(name, version, name, f"pkg:pypi/{name}@{version}")
                found = audit.osv_findings(records, "PyPI", [subject], by_source=False)
                self.assertEqual(sorted((f.vulnerability, f.fixed) for f in found), expected)

    def test_wheel_names(self):
        with tempfile.TemporaryDirectory() as directory:
            for name in ("Movra_Pure-1.0-py3-none-any.whl", "movra_binary-1.0-cp311-cp311-linux_x86_64.whl", "notes.txt"):
                open(os.path.join(directory, name), "w").close()
            self.assertEqual([(p.name, p.version, p.purl) for p in audit.wheel_products(directory)],
                             [("movra-pure", "1.0", "pkg:pypi/movra-pure@1.0"),
                              ("movra-binary", "1.0", "pkg:pypi/movra-binary@1.0")])

    def test_openvex(self):
        findings = [
            audit.Finding("CVE-2026-1", (), EXPAT_PURL, "libexpat1", OLD_EXPAT, "2.5.0-1+deb12u5", "the changelog"),
            audit.Finding("CVE-2026-2", ("DSA-1-1",), EXPAT_PURL, "libexpat1", OLD_EXPAT, None, "tracker.json"),
        ]
        document = openvex.document(findings, "2026-12-18T23:22:31Z")
        self.assertEqual(document["@context"], "https://openvex.dev/ns/v0.2.0")
        self.assertEqual((document["timestamp"], document["version"]), ("2026-12-18T23:22:31Z", 1))
        self.assertTrue(document["@id"] and document["author"])
        first, second = document["statements"]
        self.assertEqual(first["vulnerability"], {"name": "CVE-2026-1"})
        self.assertEqual(second["vulnerability"], {"name": "CVE-2026-2", "aliases": ["DSA-1-1"]})
        for statement in (first, second):
            self.assertEqual(statement["status"], "affected")
            self.assertEqual(statement["products"], [{"@id": EXPAT_PURL}])
        self.assertIn("2.5.0-1+deb12u5", first["action_statement"])
        self.assertIn("No fix is published", second["action_statement"])
        # The same findings give the same document; others another identifier.
        self.assertEqual(openvex.document(findings, "2026-12-18T23:22:31Z"), document)
        self.assertNotEqual(openvex.document(findings[:1], "2026-12-18T23:22:31Z")["@id"], document["@id"])


# Older versions than the archive serves, of which it may no longer have the .debs: libexpat1's
# security updates, libgcc-s1, whose changelog is gcc-12-base's, and libbz2-1.0, a binNMU.
SET_BACK = {"libexpat1": OLD_EXPAT, "libgcc-s1": "12.2.0-14", "libbz2-1.0": "1.0.8-5"}


class OlderExpat(unittest.TestCase):
    """The command on a copy of the lock set whose libexpat1 (and two more) is older than the
    archive serves."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        with open(LOCK) as file:
            text = file.read()
        for name, version in SET_BACK.items():
            line = re.search(rf"^package {re.escape(name)} (\S+) amd64 \S+$", text, re.M)
            assert line is not None and Version(line.group(1)) > Version(version), name
            text = text.replace(line.group(0), line.group(0).replace(line.group(1), version))
        cls.lock = os.path.join(cls.work.name, "bookworm-amd64.lock")
        with open(cls.lock, "w") as file:
            file.write(text)
        wheels = os.path.join(cls.work.name, "wheels")
        os.mkdir(wheels)
        open(os.path.join(wheels, "movra_pure-1.0-py3-none-any.whl"), "w").close()
        cls.vex = os.path.join(cls.work.name, "audit.openvex.json")
        cls.done = subprocess.run(
            [sys.executable, "-I", os.path.join(PACKAGING, "package.py"), "audit", "--cache", CACHE,
             "--lock", cls.lock, "--build-lock", os.path.join(PACKAGING, "lock", "builder.lock"),
             "--tracker", os.path.join(FIXTURES, "tracker.json"), "--osv", os.path.join(FIXTURES, "osv"),
             "--wheel-dir", wheels, "--openvex", cls.vex],
            capture_output=True, text=True)
        with open(cls.vex) as file:
            cls.document = json.load(file)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def statements(self, cve):
        return [s for s in self.document["statements"] if s["vulnerability"]["name"] == cve]

    def test_fails_naming_libexpat1_and_the_served_version(self):
        self.assertEqual(self.done.returncode, 1, self.done.stderr)
        lines = [line for line in self.done.stdout.splitlines() if line.strip().startswith(f"libexpat1 {OLD_EXPAT} -> ")]
        self.assertEqual(len(lines), 1, self.done.stdout)
        served = lines[0].split(" -> ")[1].split()[0]
        self.assertGreater(Version(served), Version(OLD_EXPAT))
        self.assertRegex(lines[0], r" from bookworm(-security|-updates)?, a security update;")
        for cve in ("CVE-2026-56132", "CVE-2026-24515"):
            self.assertIn(cve, lines[0])
        last = self.done.stderr.strip().splitlines()[-1]
        # The wheel, too: an OSV record names a newer version as its fix. The rest of the lock is
        # the project's, which the archive may have moved on from as well.
        named = re.fullmatch(r"package\.py: shipped packages behind a security update: ([^;]+); refresh the locks .*", last)
        self.assertIsNotNone(named, last)
        self.assertLessEqual({"libexpat1", "libgcc-s1", "movra-pure"}, set(named.group(1).split(", ")))

    def line(self, name):
        lines = [line for line in self.done.stdout.splitlines() if line.startswith(f"  {name} {SET_BACK[name]} -> ")]
        self.assertEqual(len(lines), 1, self.done.stdout)
        return lines[0]

    def test_reads_the_changelog_that_a_documentation_link_leads_to(self):
        # libgcc-s1's /usr/share/doc/libgcc-s1 is a link to gcc-12-base's.
        line = self.line("libgcc-s1")
        self.assertRegex(line, r", a security update; gcc-12-base_12\.2\.0-14\+deb12u\d+_amd64\.deb's changelog names ")
        self.assertIn("12.2.0-14+deb12u1: CVE-2023-4039", line)

    def test_reads_a_binnmus_own_changelog(self):
        line = self.line("libbz2-1.0")
        served = line.split(" -> ")[1].split()[0]
        self.assertRegex(line, rf"; libbz2-1\.0_{re.escape(served)}_amd64\.deb's changelog names ")
        if served == "1.0.8-5+b1":
            # The binNMU's entry is in changelog.Debian.amd64.gz alone.
            self.assertTrue(line.endswith(" since: 1.0.8-5+b1: no CVE named"), line)
            self.assertNotIn("a security update", line)

    def test_says_what_data_it_read(self):
        for suite in ("bookworm", "bookworm-updates", "bookworm-security"):
            self.assertRegex(self.done.stdout, rf"\n  {suite}: \w{{3}}, \d\d \w{{3}} \d{{4}} \d\d:\d\d:\d\d UTC\n")
        self.assertIn(f"the security tracker's data {os.path.join(FIXTURES, 'tracker.json')}", self.done.stdout)
        self.assertIn(f"the OSV records of {os.path.join(FIXTURES, 'osv')}: 5,", self.done.stdout)
        with open(os.path.join(PACKAGING, "lock", "builder.lock")) as lock:
            locked = sum(1 for line in lock if line.startswith("package "))
        self.assertIn(f"builder.lock (builder): {locked} packages", self.done.stdout)
        self.assertNotRegex(self.done.stdout.lower() + self.done.stderr.lower(), r"no (known )?vulnerabilit")

    def test_openvex_names_libexpat1_for_each_fixed_cve(self):
        self.assertEqual(self.document["@context"], "https://openvex.dev/ns/v0.2.0")
        for cve in ("CVE-2026-56132", "CVE-2026-24515"):
            with self.subTest(cve=cve):
                statements = self.statements(cve)
                self.assertEqual(len(statements), 1)
                self.assertEqual(statements[0]["products"], [{"@id": EXPAT_PURL}])
                self.assertEqual(statements[0]["status"], "affected")
                self.assertRegex(statements[0]["action_statement"], r"^Update to 2\.5\.0-1\+deb12u\d+, ")

    def test_outside_data_adds_open_cves(self):
        opened = self.done.stdout.partition("Open in the shipped versions")[2]
        for cve, name in (("CVE-2026-99001", "libexpat1"), ("CVE-2026-98001", "libexpat1"), ("CVE-2026-99006", "zlib1g")):
            with self.subTest(cve=cve):
                self.assertRegex(opened, rf"\n  {name} \S+: {cve} ")
                statements = self.statements(cve)
                self.assertEqual(len(statements), 1)
                self.assertIn("No fix is published", statements[0]["action_statement"])
        self.assertEqual(self.statements("CVE-2026-99001")[0]["products"], [{"@id": EXPAT_PURL}])
        wheel = self.statements("PYSEC-2026-1")
        self.assertEqual([s["products"] for s in wheel], [[{"@id": "pkg:pypi/movra-pure@1.0"}]])
        self.assertRegex(wheel[0]["action_statement"], r"^Update to 1\.1, ")
        self.assertEqual(self.statements("CVE-2026-98004"), [])  # its last affected version is older
        # A tracker's fix newer than the lock counts like the archive's.
        self.assertRegex(self.statements("CVE-2026-99002")[0]["action_statement"], r"^Update to 2\.5\.0-1\+deb12u4, ")
        self.assertEqual(self.statements("CVE-2026-99003"), [])


if __name__ == "__main__":
    unittest.main()
