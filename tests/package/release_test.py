"""The signed release, made from this build's artifacts with a key that the test makes: what stock
tools say of it (`sha256sum -c`, `ssh-keygen -Y verify`), its provenance (the envelope's Ed25519
signature checked with the public key, the subjects against the files and the image's manifests,
every locked .deb by its digest, no path of the build machine), a key that others can read, and
the package's verify command on a good release, a rotated key, and each refusal with its status.

With Rebuild, it makes a release and builds it again from its provenance alone in a Debian 13
root (tools/rebuild-release), with one subject's digest changed in the provenance: that one must be
told as differing and every other one the same.

    release_test.py BUILDER_DIR CACHE_DIR RELEASE_ARGUMENTS REFUSED [Rebuild]

REFUSED, when not empty, is why this build makes no release: the tests skip saying so.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
BUILDER = sys.argv.pop(1)
sys.path.insert(0, BUILDER)
import builder_libraries  # noqa: E402

CACHE = sys.argv.pop(1)
builder_libraries.bring(CACHE)
ARGUMENTS = sys.argv.pop(1)
REFUSED = sys.argv.pop(1)
import debian_lock  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import load_ssh_private_key, load_ssh_public_key  # noqa: E402

PACKAGE_PY = os.path.join(BUILDER, "package.py")
VERIFIER = os.path.join(BUILDER, "shipped", "verify-package.py")
SOURCE = os.path.dirname(BUILDER)


def read_arguments():
    with open(ARGUMENTS, "rb") as file:
        lines = [os.fsdecode(line) for line in file.read().split(b"\n") if line]
    values = {}
    for flag, value in zip(lines, lines[1:]):
        values.setdefault(flag, []).append(value)
    return lines, values


def verifier():
    """verify-package.py as a module, for its Ed25519."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("verify_package", VERIFIER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(*command, cwd=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def make_key(path):
    done = run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", os.path.basename(path), "-f", path)
    assert done.returncode == 0, done.stderr
    os.chmod(path, 0o600)
    return path


def make_release(key, output):
    return run(sys.executable, "-I", PACKAGE_PY, "release", "@" + ARGUMENTS, "--key", key, "--output", output)


def read_envelope(path):
    with open(path) as file:
        return json.loads(file.read())


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if REFUSED:
            raise unittest.SkipTest(REFUSED)
        cls.work = tempfile.mkdtemp(prefix="movra release ")
        cls.lines, cls.values = read_arguments()
        cls.name = cls.values["--name"][0]
        cls.version = cls.values["--version"][0]
        cls.namespace = f"{cls.name}-release"
        cls.keys = {}
        for key in ("current", "old", "stranger"):
            cls.keys[key] = make_key(os.path.join(cls.work, key))
        cls.release = os.path.join(cls.work, "release")
        cls.made = make_release(cls.keys["current"], cls.release)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def public(self, key):
        with open(self.keys[key] + ".pub") as file:
            return " ".join(file.read().split()[:2])

    def signers(self, text):
        path = os.path.join(self.work, f"allowed_signers.{len(os.listdir(self.work))}")
        with open(path, "w") as file:
            file.write(text)
        return path

    def envelope(self):
        with open(os.path.join(self.release, f"{self.name}-{self.version}.intoto.jsonl")) as file:
            lines = file.read().splitlines()
        self.assertEqual(len(lines), 1)
        return json.loads(lines[0])

    def statement(self):
        return json.loads(base64.b64decode(self.envelope()["payload"]))

    def test_made_with_one_line(self):
        self.assertEqual(self.made.returncode, 0, self.made.stderr)
        self.assertEqual(len(self.made.stdout.splitlines()), 1, self.made.stdout)

    def test_files_of_the_release(self):
        artifacts = [os.path.basename(path) for path in self.values.get("--artifact", [])]
        images = [os.path.basename(self.lines[index + 1]) for index, flag in enumerate(self.lines) if flag == "--image"]
        self.assertTrue(any(name.endswith(".tar.gz") for name in artifacts))
        self.assertTrue(any(name.endswith(".spdx.json") for name in artifacts))
        self.assertEqual(len(images), 1)
        carriers = [image.removesuffix(".oci.tar") + ".provenance.oci.tar" for image in images]
        expected = set(artifacts + images + carriers
                       + [f"{self.name}-{self.version}.intoto.jsonl", "SHA256SUMS", "SHA256SUMS.sig"])
        self.assertEqual(set(os.listdir(self.release)), expected)

    def test_stock_tools_accept_it(self):
        done = run("sha256sum", "-c", "--strict", "SHA256SUMS", cwd=self.release)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), len(os.listdir(self.release)) - 2)
        allowed = self.signers(f"releases@example.invalid {self.public('current')}\n")
        with open(os.path.join(self.release, "SHA256SUMS"), "rb") as sums:
            done = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "releases@example.invalid",
                                   "-n", self.namespace, "-s", os.path.join(self.release, "SHA256SUMS.sig")],
                                  stdin=sums, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_envelope_signed_with_the_key(self):
        envelope = self.envelope()
        self.assertEqual(envelope["payloadType"], "application/vnd.in-toto+json")
        payload = base64.b64decode(envelope["payload"])
        kind = envelope["payloadType"].encode()
        encoded = b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)
        with open(self.keys["current"] + ".pub", "rb") as file:
            public = load_ssh_public_key(file.read())
        self.assertIsInstance(public, Ed25519PublicKey)
        self.assertEqual(len(envelope["signatures"]), 1)
        signature = base64.b64decode(envelope["signatures"][0]["sig"])
        public.verify(signature, encoded)
        with self.assertRaises(InvalidSignature):
            public.verify(signature, encoded.replace(b"sha256", b"sha257", 1))
        fingerprint = run("ssh-keygen", "-l", "-f", self.keys["current"] + ".pub").stdout.split()[1]
        self.assertEqual(envelope["signatures"][0]["keyid"], fingerprint)

    def test_statement_subjects_are_the_artifacts(self):
        statement = self.statement()
        self.assertEqual(statement["_type"], "https://in-toto.io/Statement/v1")
        self.assertEqual(statement["predicateType"], "https://slsa.dev/provenance/v1")
        subjects = {subject["name"]: subject["digest"]["sha256"] for subject in statement["subject"]}
        files = {name: debian_lock.sha256_of(os.path.join(self.release, name)) for name in os.listdir(self.release)
                 if not name.startswith("SHA256SUMS") and not name.endswith((".intoto.jsonl", ".provenance.oci.tar"))}
        self.assertEqual({name: digest for name, digest in subjects.items() if name in files}, files)
        manifests = {}
        for index, flag in enumerate(self.lines):
            if flag == "--image":
                archive, digests = self.lines[index + 1], self.lines[index + 2]
                with open(digests) as file:
                    for line in file.read().splitlines():
                        digest, what = line.split()
                        manifests[f"{os.path.basename(archive)}@{what}"] = digest.removeprefix("sha256:")
        self.assertTrue(manifests)
        self.assertEqual({name: digest for name, digest in subjects.items() if name not in files}, manifests)

    def test_envelope_as_an_artifact_of_each_image_manifest(self):
        import tarfile
        line = json.dumps(self.envelope(), sort_keys=True, separators=(",", ":")).encode()
        for index, flag in enumerate(self.lines):
            if flag != "--image":
                continue
            archive, digests = self.lines[index + 1], self.lines[index + 2]
            with open(digests) as file:
                platforms = {what: digest for digest, what in (line.split() for line in file.read().splitlines())
                             if what.startswith("linux/")}
            with tarfile.open(archive) as image:
                subjects = {}
                for digest in platforms.values():
                    data = image.extractfile(f"blobs/sha256/{digest.removeprefix('sha256:')}").read()
                    subjects[digest] = {"mediaType": json.loads(data)["mediaType"], "digest": digest, "size": len(data)}
            carrier = os.path.join(self.release, os.path.basename(archive).removesuffix(".oci.tar") + ".provenance.oci.tar")
            with tarfile.open(carrier) as layout:
                def blob(digest):
                    return layout.extractfile(f"blobs/sha256/{digest.removeprefix('sha256:')}").read()
                entries = json.loads(layout.extractfile("index.json").read())["manifests"]
                self.assertEqual(len(entries), len(platforms))
                found = {}
                for entry in entries:
                    manifest = json.loads(blob(entry["digest"]))
                    self.assertEqual(manifest["artifactType"], "application/vnd.dsse.envelope.v1+json")
                    self.assertEqual(len(manifest["layers"]), 1)
                    self.assertEqual(blob(manifest["layers"][0]["digest"]), line)
                    found[manifest["subject"]["digest"]] = manifest["subject"]
                self.assertEqual(found, subjects)

    def test_every_locked_deb_is_a_resolved_dependency(self):
        definition = self.statement()["predicate"]["buildDefinition"]
        resolved = {(entry.get("uri"), entry["digest"].get("sha256")) for entry in definition["resolvedDependencies"]}
        locks = [value.partition("=")[2] for value in self.values["--lock"]]
        self.assertIn(os.path.join(BUILDER, "lock", "builder.lock"), locks)
        for lock in locks:
            parsed = debian_lock.read_lock(lock)
            for record in parsed.records:
                purl = f"pkg:deb/debian/{debian_lock.purl_part(record.name)}@{debian_lock.purl_part(record.version)}"
                found = [uri for uri, digest in resolved if digest == record.sha256]
                self.assertTrue(found, f"{lock}: {record.name} {record.sha256}")
                self.assertTrue(all(uri.startswith(purl + "?") for uri in found), found)
        commit = run("git", "-C", SOURCE, "rev-parse", "HEAD").stdout.strip()
        self.assertIn(commit, [entry["digest"].get("gitCommit") for entry in definition["resolvedDependencies"]])
        self.assertEqual(definition["externalParameters"]["preset"], self.values["--preset"][0])
        toolchain = self.values["--toolchain-lock"][0]
        self.assertIn(debian_lock.sha256_of(toolchain), self.statement()["predicate"]["runDetails"]["builder"]["id"])

    def test_no_path_of_the_build_machine(self):
        payload = base64.b64decode(self.envelope()["payload"]).decode()
        for path in {SOURCE, os.path.realpath(SOURCE), os.path.dirname(ARGUMENTS), CACHE, self.work,
                     os.path.expanduser("~")} - {"/", ""}:
            self.assertFalse(path in payload, f"{path} in the statement")
        with open(self.values["--epoch-file"][0]) as file:
            epoch = int(file.read())
        self.assertEqual(self.statement()["predicate"]["buildDefinition"]["internalParameters"],
                         {"SOURCE_DATE_EPOCH": epoch})

    def test_key_that_others_can_read_is_refused(self):
        for mode in (0o640, 0o604):
            with self.subTest(mode=oct(mode)):
                key = os.path.join(self.work, f"readable-{mode:o}")
                shutil.copyfile(self.keys["current"], key)
                os.chmod(key, mode)
                output = os.path.join(self.work, "refused")
                done = make_release(key, output)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(f"mode {mode:04o}", done.stderr)
                self.assertFalse(os.path.exists(output))

    def copy(self, name):
        """A release of its own: hard links to the made one's files, which no case writes to."""
        copy = os.path.join(self.work, name)
        os.mkdir(copy)
        for entry in os.listdir(self.release):
            os.link(os.path.join(self.release, entry), os.path.join(copy, entry))
        return copy

    def sign(self, release, key, namespace):
        sums = os.path.join(release, "SHA256SUMS")
        os.unlink(sums + ".sig")
        done = run("ssh-keygen", "-q", "-Y", "sign", "-f", self.keys[key], "-n", namespace, sums)
        self.assertEqual(done.returncode, 0, done.stderr)

    def replace_byte(self, path, needle, other):
        with open(path, "rb") as file:
            data = file.read()
        self.assertIn(needle, data)
        os.unlink(path)
        with open(path, "wb") as file:
            file.write(data.replace(needle, other, 1))

    def test_verify_command(self):
        rotated = f"releases {self.public('current')}\nreleases valid-before=\"20200101\" {self.public('old')}\n"
        current = f"releases {self.public('current')}\n"
        sbom = next(name for name in os.listdir(self.release) if name.endswith(".spdx.json"))
        provenance = f"{self.name}-{self.version}.intoto.jsonl"

        def changed_sbom(release):
            self.replace_byte(os.path.join(release, sbom), b"SPDX", b"SPDY")

        def changed_sums(release):
            self.replace_byte(os.path.join(release, "SHA256SUMS"), b"  ", b" *")

        def rewrite_provenance(release, sign):
            """The statement with its first subject's digest changed, listed in the checksums, which
            the right key signs again; the envelope too with `sign`."""
            with open(os.path.join(release, provenance)) as file:
                envelope = json.loads(file.read())
            statement = json.loads(base64.b64decode(envelope["payload"]))
            statement["subject"][0]["digest"]["sha256"] = "0" * 64
            payload = json.dumps(statement).encode()
            if sign:
                with open(self.keys["current"], "rb") as file:
                    key = load_ssh_private_key(file.read(), password=None)
                kind = envelope["payloadType"].encode()
                signature = key.sign(b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload))
                envelope["signatures"][0]["sig"] = base64.b64encode(signature).decode()
            envelope["payload"] = base64.b64encode(payload).decode()
            os.unlink(os.path.join(release, provenance))
            with open(os.path.join(release, provenance), "w") as file:
                file.write(json.dumps(envelope) + "\n")
            with open(os.path.join(release, "SHA256SUMS")) as file:
                lines = [line for line in file.read().splitlines() if not line.endswith(provenance)]
            lines.append(f"{debian_lock.sha256_of(os.path.join(release, provenance))}  {provenance}")
            os.unlink(os.path.join(release, "SHA256SUMS"))
            with open(os.path.join(release, "SHA256SUMS"), "w") as file:
                file.write("\n".join(sorted(lines, key=lambda line: line.split()[1])) + "\n")
            self.sign(release, "current", self.namespace)

        cases = [
            # name, allowed signers, change to the release, status, words of the line
            ("whole", current, None, 0, ""),
            ("rotated key", rotated, None, 0, ""),
            ("expired key", rotated, lambda release: self.sign(release, "old", self.namespace), 4, "lists only"),
            ("changed byte", current, changed_sbom, 7, sbom),
            ("changed checksums", current, changed_sums, 6, "does not match"),
            ("wrong namespace", current, lambda release: self.sign(release, "current", "file"), 5, "namespace file"),
            ("unknown key", current, lambda release: self.sign(release, "stranger", self.namespace), 3, "does not list"),
            ("key listed for another namespace", f"releases namespaces=\"other\" {self.public('current')}\n", None, 3,
             "does not list"),
            ("key listed as a certificate authority", f"releases cert-authority {self.public('current')}\n", None, 3,
             "does not list"),
            ("provenance's subject", current, lambda release: rewrite_provenance(release, True), 8, "subjects"),
            ("provenance's envelope", current, lambda release: rewrite_provenance(release, False), 8,
             "not signed by the key"),
        ]
        for name, signers, change, status, words in cases:
            with self.subTest(case=name):
                release = self.copy(name)
                if change:
                    change(release)
                allowed = self.signers(signers)
                done = run(sys.executable, "-I", "-B", VERIFIER, "--release", release, "--allowed-signers", allowed)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, "")
                if status:
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(words, done.stderr)
                else:
                    self.assertEqual(done.stderr, "")
                # ssh-keygen agrees on the signature wherever the checksums are untouched.
                if status not in (7, 8) and "namespaces=" not in signers:
                    with open(os.path.join(release, "SHA256SUMS"), "rb") as sums:
                        stock = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "releases", "-n",
                                                self.namespace, "-s", os.path.join(release, "SHA256SUMS.sig")],
                                               stdin=sums, capture_output=True)
                    self.assertEqual(stock.returncode == 0, status == 0, stock.stderr)

    def test_verifier_ed25519_agrees_with_cryptography(self):
        module = verifier()
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        for size in (0, 1, 64, 1000):
            key = Ed25519PrivateKey.generate()
            public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
            message = os.urandom(size)
            signature = key.sign(message)
            self.assertTrue(module.ed25519_verify(public, message, signature))
            self.assertFalse(module.ed25519_verify(public, message + b"x", signature))
            flipped = bytes([signature[0] ^ 1]) + signature[1:]
            self.assertFalse(module.ed25519_verify(public, message, flipped))
            other = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
            self.assertFalse(module.ed25519_verify(other, message, signature))


class Pieces(unittest.TestCase):
    """The provenance's pure pieces, on small fixtures."""

    def test_wheels_of_the_sbom(self):
        import release
        wheel = {"name": "Flask", "checksums": [{"algorithm": "SHA256", "checksumValue": "a" * 64}],
                 "externalRefs": [{"referenceType": "purl", "referenceLocator": "pkg:pypi/flask@3.0.0"}]}
        debian = {"name": "libc6", "checksums": [{"algorithm": "SHA256", "checksumValue": "b" * 64}],
                  "externalRefs": [{"referenceType": "purl", "referenceLocator": "pkg:deb/debian/libc6@2.36"}]}
        without_digest = {"name": "six", "externalRefs": [{"referenceType": "purl", "referenceLocator": "pkg:pypi/six@1"}]}
        with tempfile.TemporaryDirectory() as directory:
            sbom = os.path.join(directory, "x.spdx.json")
            with open(sbom, "w") as file:
                json.dump({"packages": [debian, wheel, without_digest]}, file)
            self.assertEqual(release.wheel_dependencies(sbom), [
                {"name": "Flask", "uri": "pkg:pypi/flask@3.0.0", "digest": {"sha256": "a" * 64},
                 "annotations": {"role": "wheel"}}])

    def test_paths_of_the_build(self):
        import release
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "source tree")
            os.makedirs(os.path.join(source, "app"))
            cases = [
                ("", ""),
                ("relative/as/given", "relative/as/given"),
                (os.path.join(source, "app"), "app"),
                (source, "."),
                (os.path.join(directory, "elsewhere", "wheels"), "<outside the source tree>/wheels"),
            ]
            for value, expected in cases:
                with self.subTest(value=value):
                    self.assertEqual(release.relative_setting(value, source), expected)

    def test_pre_authentication_encoding(self):
        import release
        self.assertEqual(release.pae("application/vnd.in-toto+json", b"{}"),
                         b"DSSEv1 28 application/vnd.in-toto+json 2 {}")
        self.assertEqual(release.pae("", b""), b"DSSEv1 0  0 ")


def rebuild_refused():
    """Why this machine cannot rebuild the release in a Debian 13 root, or None."""
    if REFUSED:
        return REFUSED
    if os.getuid() != 0:
        return "a rebuild in a Debian 13 root needs root (chroot, mounts in a private namespace)"
    if shutil.which("mmdebstrap") is None:
        return "a Debian 13 root is made by mmdebstrap, which this machine lacks (tools/install-deps)"
    done = run("unshare", "--mount", "--propagation", "private", "true")
    if done.returncode != 0:
        return f"this machine refuses a private mount namespace: {done.stderr.strip()}"
    changes = run("git", "-C", SOURCE, "status", "--porcelain", "--untracked-files=no")
    if changes.returncode != 0 or changes.stdout.strip():
        return "the source tree differs from its commit, and a rebuild builds the commit alone"
    _, values = read_arguments()
    if any(value.startswith("MOVRA_IMAGE_AARCH64_PACKAGE_DIR=") and value.partition("=")[2]
           for value in values.get("--path-setting", [])):
        return "this release holds the aarch64 build's package, which a rebuild in one root does not make"
    return None


class Rebuild(unittest.TestCase):
    def test_rebuild_from_the_provenance_alone(self):
        refused = rebuild_refused()
        if refused:
            self.skipTest(refused)
        work = tempfile.mkdtemp(prefix="movra rebuild ")
        try:
            release = os.path.join(work, "release")
            made = make_release(make_key(os.path.join(work, "key")), release)
            self.assertEqual(made.returncode, 0, made.stderr)
            _, values = read_arguments()
            provenance = os.path.join(release, f"{values['--name'][0]}-{values['--version'][0]}.intoto.jsonl")
            envelope = read_envelope(provenance)
            statement = json.loads(base64.b64decode(envelope["payload"]))
            subjects = [(subject["name"], subject["digest"]["sha256"]) for subject in statement["subject"]]
            changed = next(name for name, _ in subjects if name.endswith(".spdx.json"))
            other = "0" * 64
            for subject in statement["subject"]:
                if subject["name"] == changed:
                    subject["digest"]["sha256"] = other
            altered = os.path.join(work, "altered.intoto.jsonl")
            with open(altered, "w") as file:
                envelope["payload"] = base64.b64encode(json.dumps(statement).encode()).decode()
                file.write(json.dumps(envelope) + "\n")
            done = subprocess.run([os.path.join(SOURCE, "tools", "rebuild-release"), altered, os.path.join(work, "rebuilt")],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=870)
            expected = [f"differs {name}: sha256:{other} in the provenance, sha256:{digest} rebuilt" if name == changed
                        else f"same {name} sha256:{digest}" for name, digest in subjects]
            self.assertEqual(done.stdout.splitlines(), expected, done.stderr[-3000:])
            self.assertEqual(done.returncode, 1, done.stderr[-3000:])
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    which = [sys.argv.pop(1)] if len(sys.argv) > 1 else ["Release", "Pieces"]
    unittest.main(argv=[sys.argv[0], *which], verbosity=2)
