"""The package as a .deb and an .rpm: their files, the same bytes when made again, the .rpm in an
empty rpm root, the unit's score; and, in a booted Debian 12 root under systemd-nspawn, the
service's life: install, upgrade, a bad upgrade rolled back, the switch command, socket
activation, the stack tests' package under the unit's sandbox, removal and purge.

    system_package_test.py files|booted|podman SOURCE_DIR SYSTEM_DIR DEB RPM TARBALL STACK_TARBALL stack-skip=REASON
                           root-skip=REASON

DEB and RPM are the targets' files of the package TARBALL; SYSTEM_DIR holds the test's own
(out/: the demo at 1.0.0 and 2.0.0 and a server that exits at once at 3.0.0), its options' files
beside it, and the test's work. `booted` and `podman` exit 77, saying why, where the machine cannot
boot a root so, or where the build's programs cannot run in a root of their own (root-skip's REASON).
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True
PART, SOURCE, SYSTEM, DEB, RPM, TARBALL, STACK = sys.argv[1:8]
STACK_SKIP = sys.argv[8].partition("=")[2]
ROOT_SKIP = sys.argv[9].partition("=")[2]
del sys.argv[1:10]
NAME = "movra-server"
TOP = f"/opt/{NAME}"
OUT = os.path.join(SYSTEM, "out")
WORK = os.path.join(SYSTEM, "work")
BUILDER = [sys.executable, "-I", os.path.join(SOURCE, "builder", "package.py"), "system-package"]
SKIPPED = 77
# The machine the service is installed on: Debian 12 with systemd, and the trust store that a server
# machine has, which Debian 13's requests (in the stack's package of that runtime) reads as it is
# imported.
MACHINE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "ca-certificates")


def run(*command, check=True, **options):
    options.setdefault("stdin", subprocess.DEVNULL)
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed with status {done.returncode}: {done.stdout}{done.stderr}")
    return done


def version_file(version, kind):
    return os.path.join(OUT, f"{NAME}_{version}_amd64.deb" if kind == "deb" else f"{NAME}-{version}-1.x86_64.rpm")


def deb_entries(deb):
    """Each entry of the .deb's data: path -> its mode letters, as dpkg-deb lists them."""
    entries = {}
    for line in run("dpkg-deb", "--contents", deb).stdout.splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0].lstrip(".").rstrip("/") or "/"
        entries[path] = fields[0]
    return entries


def rpm_files(rpm):
    """The .rpm's non-directory entries."""
    listed = run("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", rpm).stdout.splitlines()
    return {line.split(" ", 1)[1] for line in listed if not line.startswith("d")}


def exposure(unit_file):
    """The unit's overall exposure, as systemd-analyze scores it without a booted systemd."""
    done = run("systemd-analyze", "security", "--offline=yes", "--no-pager", unit_file, check=False)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", done.stdout + done.stderr)
    if not found:
        raise AssertionError(f"systemd-analyze gave no score: {done.stdout}{done.stderr}")
    return float(found.group(1))


def unit_text(deb, unit):
    extracted = os.path.join(WORK, "extracted")
    shutil.rmtree(extracted, ignore_errors=True)
    run("dpkg-deb", "-x", deb, extracted)
    with open(os.path.join(extracted, "usr/lib/systemd/system", unit)) as file:
        return file.read()


class Files(unittest.TestCase):
    def test_named_after_name_version_and_architecture_beside_the_tarball(self):
        release = re.fullmatch(r"(.+)-(\d[^-]*)-linux-x86_64\.tar\.gz", os.path.basename(TARBALL))
        self.assertIsNotNone(release, TARBALL)
        name, version = release.groups()
        self.assertEqual(os.path.dirname(DEB), os.path.dirname(TARBALL))
        self.assertEqual(os.path.dirname(RPM), os.path.dirname(TARBALL))
        self.assertEqual(os.path.basename(DEB), f"{name}_{version}_amd64.deb")
        self.assertEqual(os.path.basename(RPM), f"{name}-{version}-1.x86_64.rpm")
        fields = run("dpkg-deb", "--field", DEB, "Package", "Version", "Architecture").stdout.split()
        self.assertEqual(fields, ["Package:", name, "Version:", version, "Architecture:", "amd64"])
        queried = run("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}", RPM).stdout
        self.assertEqual(queried, f"{name} {version} x86_64")

    def test_the_package_as_it_is_and_nothing_else(self):
        version = re.search(r"_(\d[^_]*)_", os.path.basename(DEB)).group(1)
        release = f"{TOP}/releases/{version}"
        with tarfile.open(TARBALL) as tarball:
            members = {m.name.split("/", 1)[1]: m for m in tarball.getmembers() if "/" in m.name}
        expected = {f"{release}/{path}" for path, member in members.items() if not member.isdir()}
        expected |= {f"{TOP}/bin/{NAME}-release", f"/usr/lib/systemd/system/{NAME}.service",
                     f"/usr/lib/systemd/system/{NAME}.socket", f"/etc/default/{NAME}"}
        entries = deb_entries(DEB)
        self.assertEqual({path for path, mode in entries.items() if not mode.startswith("d")}, expected)
        self.assertEqual(rpm_files(RPM), expected)
        # The licences and the SBOM travel inside, as in the tarball.
        self.assertIn(f"{release}/sbom.spdx.json", expected)
        self.assertTrue(any(path.startswith(f"{release}/licenses/") for path in expected))
        # The configuration file is each manager's kind of configuration.
        self.assertEqual(run("dpkg-deb", "--info", DEB, "conffiles").stdout.split(), [f"/etc/default/{NAME}"])
        self.assertEqual(run("rpm", "-qcp", RPM).stdout.split(), [f"/etc/default/{NAME}"])
        # The same scripts for both managers, the rpm's without the line that names the shell.
        scriptlets = re.split(r"^(\w+) scriptlet \(using /bin/sh\):\n", run("rpm", "-qp", "--scripts", RPM).stdout,
                              flags=re.M)[1:]
        by_kind = dict(zip(scriptlets[::2], scriptlets[1::2]))
        self.assertEqual(sorted(by_kind), ["postinstall", "postuninstall", "preuninstall"])
        for script, kind in (("postinst", "postinstall"), ("prerm", "preuninstall"), ("postrm", "postuninstall")):
            text = run("dpkg-deb", "--info", DEB, script).stdout
            self.assertEqual(text.split("\n", 1), ["#!/bin/sh", by_kind[kind]], script)

    def test_the_same_bytes_when_made_again(self):
        os.makedirs(WORK, exist_ok=True)
        for kind in ("deb", "rpm"):
            again = os.path.join(WORK, f"again.{kind}")
            run(*BUILDER, "--format", kind, "@" + os.path.join(os.path.dirname(SYSTEM), f"{NAME}-1.0.0.system-package-arguments"),
                "--output", again)
            with open(again, "rb") as made, open(version_file("1.0.0", kind), "rb") as first:
                self.assertEqual(made.read(), first.read(), kind)

    def test_refused_in_one_line(self):
        arguments = "@" + os.path.join(os.path.dirname(SYSTEM), f"{NAME}-1.0.0.system-package-arguments")
        output = os.path.join(WORK, "refused", "refused.deb")
        os.makedirs(os.path.dirname(output), exist_ok=True)
        cases = [
            (("--name", "Movra_Server"), "package.py: system package: Movra_Server is no package name for dpkg and rpm"
                                         " (lower case letters, digits, + . -)"),
            (("--app-version", "v1-2"), "package.py: system package: v1-2 is no version for dpkg and rpm"
                                        " (a digit first, no -)"),
            (("--port", "70000"), "package.py: system package: 70000 is no TCP port"),
        ]
        for options, line in cases:
            done = run(*BUILDER, "--format", "deb", arguments, *options, "--output", output, check=False)
            self.assertEqual((done.returncode, done.stderr), (1, line + "\n"), options)
            self.assertFalse(os.path.exists(output))
        done = run(*BUILDER[:-1], "apt-repository", "--deb", DEB, "--key", "", "--architecture", "amd64",
                   "--output", os.path.join(WORK, "refused", "repository"), check=False)
        self.assertEqual((done.returncode, done.stderr), (1, "package.py: apt repository: no signing key: give "
                                                             "MOVRA_APT_SIGNING_KEY, a key of your gpg keyring\n"))
        self.assertFalse(os.path.exists(os.path.join(WORK, "refused", "repository")))

    def test_the_rpm_in_an_empty_root_verifies_until_a_file_changes(self):
        root = os.path.join(WORK, "rpm-root")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        run("rpm", "--root", root, "--initdb")
        # The empty root has no shell for the scriptlets, nor anything else the package needs.
        run("rpm", "--root", root, "--install", "--noscripts", "--nodeps", RPM)
        verified = run("rpm", "--root", root, "--verify", "--nodeps", NAME, check=False)
        self.assertEqual((verified.returncode, verified.stdout), (0, ""), verified.stderr)
        unit = os.path.join(root, f"usr/lib/systemd/system/{NAME}.service")
        with open(unit, "a") as file:
            file.write("# changed\n")
        verified = run("rpm", "--root", root, "--verify", "--nodeps", NAME, check=False)
        self.assertEqual(verified.returncode, 1)
        self.assertRegex(verified.stdout, rf"^S\.5\S* +/usr/lib/systemd/system/{NAME}\.service$")

    def test_the_unit_scores_at_most_one_and_a_half(self):
        os.makedirs(WORK, exist_ok=True)
        text = unit_text(DEB, f"{NAME}.service")
        self.assertIn("\nType=notify\n", text)
        self.assertIn(f"\nEnvironment=MOVRA_HOME=%S/{NAME}\n", text)
        self.assertIn(f"\nStateDirectory={NAME}\n", text)
        unit = os.path.join(WORK, f"{NAME}.service")
        with open(unit, "w") as file:
            file.write(text)
        score = exposure(unit)
        print(f"{NAME}.service: exposure {score}")
        self.assertLessEqual(score, 1.5)
        # The same unit without its sandbox, scored the same way, is exposed.
        bare = os.path.join(WORK, "bare", f"{NAME}.service")
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        with open(bare, "w") as file:
            file.write("".join(line for line in text.splitlines(True)
                               if line.startswith(("[", "ExecStart=", "Type=", "Description="))))
        self.assertGreater(exposure(bare), 9)


class Readiness(unittest.TestCase):
    """The demo's serve, started through the package's launcher as the unit starts it."""

    launcher = os.path.join(TARBALL[:-len("-linux-x86_64.tar.gz")], NAME)

    def serve(self, extra_environment, handed=None):
        environment = {"PATH": "/usr/bin:/bin", "MOVRA_HOME": WORK, **extra_environment}
        command = [self.launcher, "serve", "--port", "0"]
        if handed is not None:
            # The shell puts the socket at descriptor 3 and execs the launcher, which execs the
            # interpreter: its pid is the server's.
            command = ["/bin/sh", "-c", f'eval "exec 3<&{handed} {handed}<&-"; LISTEN_PID=$$ exec "$@"', "sh", *command]
        return subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=() if handed is None else (handed,))

    def stopped(self, server):
        try:
            server.wait(60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        return server.returncode

    def test_ready_when_it_listens_and_stopping_at_the_stop_signal(self):
        os.makedirs(WORK, exist_ok=True)
        address = f"movra-notify-{os.getpid()}"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind("\0" + address)
            manager.settimeout(60)
            server = self.serve({"NOTIFY_SOCKET": "@" + address})
            try:
                self.assertEqual(manager.recv(64), b"READY=1")
                port = int(re.search(rb":(\d+)/health", server.stdout.readline()).group(1))
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=20) as answer:
                    self.assertEqual(json.loads(answer.read())["pid"], server.pid)
                server.send_signal(signal.SIGTERM)
                self.assertEqual(manager.recv(64), b"STOPPING=1")
            finally:
                server.send_signal(signal.SIGTERM)
                status = self.stopped(server)
            self.assertEqual(status, 0, server.stderr.read())

    def test_serves_on_the_socket_handed_over(self):
        os.makedirs(WORK, exist_ok=True)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listening:
            listening.bind(("127.0.0.1", 0))
            listening.listen()
            port = listening.getsockname()[1]
            server = self.serve({"LISTEN_FDS": "1"}, handed=listening.fileno())
            try:
                line = server.stdout.readline()
                self.assertIn(f"127.0.0.1:{port}/health".encode(), line)
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=20) as answer:
                    self.assertEqual(json.loads(answer.read())["pid"], server.pid)
            finally:
                server.send_signal(signal.SIGTERM)
                status = self.stopped(server)
            self.assertEqual(status, 0, server.stderr.read())


class Root:
    """A Debian 12 root booted by systemd-nspawn on a network of its own, and commands in it."""

    def __init__(self, directory):
        self.directory = directory
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit", "--private-network",
             "--directory", directory],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = None
        end = time.monotonic() + 60
        while self.pid is None and time.monotonic() < end and self.nspawn.poll() is None:
            # nspawn's first child sets the root up and execs systemd there.
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as file:
                children = file.read().split()
            for child in children:
                try:
                    with open(f"/proc/{child}/comm") as file:
                        if file.read().strip() == "systemd":
                            self.pid = int(child)
                except FileNotFoundError:
                    pass
            time.sleep(0.05)
        if self.pid is None:
            self.close()
            raise unittest.SkipTest(f"systemd-nspawn booted no root: {self.nspawn_errors()}")
        # systemd answers on its bus once it has made it.
        while True:
            asked = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=120)
            state = asked.stdout.strip()
            if state or time.monotonic() > end or self.nspawn.poll() is not None:
                break
            time.sleep(0.1)
        if state not in ("running", "degraded"):
            errors = f"{asked.stderr.strip()} {self.nspawn_errors()}"
            self.close()
            raise unittest.SkipTest(f"the root did not finish booting ({state}): {errors}")

    def nspawn_errors(self):
        if self.nspawn.poll() is None:
            return "still running"
        return self.nspawn.stderr.read().decode(errors="replace").strip().replace("\n", " / ")

    def run(self, *command, check=True, timeout=300):
        return run("nsenter", "--target", str(self.pid), "--mount", "--uts", "--ipc", "--net", "--pid",
                   "--root", "--wd", "--", *command, check=check, timeout=timeout)

    def get(self, path="/health", port=8080):
        """The server's answer on the root's own loopback, fetched by this Python in its network."""
        probe = ("import sys, urllib.request\n"
                 "try:\n"
                 "    print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())\n"
                 "except OSError as error:\n"
                 "    print('refused', error)\n")
        done = run("nsenter", "--target", str(self.pid), "--net", "--", sys.executable, "-I", "-c", probe,
                   f"http://127.0.0.1:{port}{path}")
        return done.stdout.strip()

    def outside(self, path):
        return os.path.join(self.directory, path.lstrip("/"))

    def close(self):
        if self.nspawn.poll() is None:
            # In a booted root nspawn takes SIGTERM for an orderly shutdown; killing it alone would
            # leave the root's processes running.
            self.nspawn.terminate()
            try:
                self.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                if self.pid is not None:
                    os.kill(self.pid, signal.SIGKILL)
                self.nspawn.kill()
                self.nspawn.wait()


def make_root():
    if ROOT_SKIP:
        raise unittest.SkipTest(ROOT_SKIP)
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to boot a root with systemd-nspawn")
    if not shutil.which("systemd-nspawn"):
        raise unittest.SkipTest("no systemd-nspawn (tools/install-deps)")
    made = run(os.path.join(SOURCE, "tools", "test-root"), "bookworm", *MACHINE_PACKAGES, check=False)
    if made.returncode != 0:
        raise unittest.SkipTest(f"no Debian 12 root with systemd: {made.stderr.strip()}")
    directory = os.path.join(WORK, "root")
    if os.path.isdir(directory):
        run("rm", "-rf", "--one-file-system", directory)
    os.makedirs(directory)
    run("tar", "-xf", made.stdout.strip(), "-C", directory)
    os.makedirs(os.path.join(directory, "packages"))
    for version in ("1.0.0", "2.0.0", "3.0.0"):
        shutil.copy(version_file(version, "deb"), os.path.join(directory, "packages"))
    if not STACK_SKIP:
        # The sandbox's dynamic user goes through it, whatever the umask.
        os.makedirs(os.path.join(directory, "srv", "stack"), mode=0o755)
        os.chmod(os.path.join(directory, "srv", "stack"), 0o755)
        run("tar", "-xzf", STACK, "-C", os.path.join(directory, "srv", "stack"))
    return Root(directory)


class Service:
    """What the tests ask of the service in a root (self.root: run and get)."""

    def install(self, version, check=True):
        started = time.monotonic()
        done = self.root.run("dpkg", "--install", f"/packages/{NAME}_{version}_amd64.deb", check=check)
        print(f"dpkg --install {version}: {time.monotonic() - started:.1f} s")
        return done

    def running(self):
        """The version whose interpreter answers, read from its executable's path."""
        answer = self.root.get()
        self.assertTrue(answer.startswith("{"), answer)
        pid = json.loads(answer)["pid"]
        exe = self.root.run("readlink", f"/proc/{pid}/exe").stdout.strip()
        found = re.fullmatch(rf"{TOP}/deployed/([^/]+)/runtime/\S+", exe)
        self.assertIsNotNone(found, exe)
        return found.group(1)

    def release(self, *arguments, check=True):
        return self.root.run(f"{TOP}/bin/{NAME}-release", *arguments, check=check)

    def active(self, unit):
        return self.root.run("systemctl", "is-active", unit, check=False).stdout.strip()


class Booted(Service, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = make_root()

    @classmethod
    def tearDownClass(cls):
        cls.root.close()

    def test_install_upgrade_rollback_switch_remove_purge(self):
        self.install("1.0.0")
        self.assertEqual(self.active(f"{NAME}.service"), "active")
        self.assertEqual(self.running(), "1.0.0")
        state = self.root.outside(f"/var/lib/private/{NAME}")
        self.assertTrue(os.path.isdir(state))
        with open(os.path.join(state, "kept"), "w") as file:
            file.write("state\n")

        # The package manager deletes 1.0.0's files; the copy that ran stays for a rollback.
        self.install("2.0.0")
        self.assertEqual(self.running(), "2.0.0")
        self.assertFalse(os.path.exists(self.root.outside(f"{TOP}/releases/1.0.0")))
        self.assertTrue(os.path.isfile(self.root.outside(f"{TOP}/deployed/1.0.0/{NAME}")))

        bad = self.install("3.0.0", check=False)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn(f"{NAME}-release: 3.0.0 failed to start or to answer /health; back to 2.0.0\n", bad.stderr)
        self.assertEqual(os.readlink(self.root.outside(f"{TOP}/current")), "deployed/2.0.0")
        self.assertEqual(self.running(), "2.0.0")

        self.assertEqual(self.release("list").stdout, "  1.0.0\n* 2.0.0\n  3.0.0\n")
        started = time.monotonic()
        self.assertEqual(self.release("rollback").stdout, f"{NAME}-release: 1.0.0 runs\n")
        print(f"rollback to 1.0.0: {time.monotonic() - started:.1f} s")
        self.assertEqual(self.running(), "1.0.0")
        self.assertEqual(self.release("switch", "2.0.0").stdout, f"{NAME}-release: 2.0.0 runs\n")
        self.assertEqual(self.running(), "2.0.0")
        refused = self.release("switch", "3.0.0", check=False)
        self.assertEqual((refused.returncode, refused.stderr.splitlines()[-1:]),
                         (1, [f"{NAME}-release: 3.0.0 failed to start or to answer /health; back to 2.0.0"]))
        # Neither the current release nor the one before it goes.
        self.assertEqual(self.release("keep", "1").stdout, f"{NAME}-release: removed 3.0.0\n")
        self.assertEqual(self.release("list").stdout, "  1.0.0\n* 2.0.0\n")
        self.assertEqual(self.running(), "2.0.0")

        # Started by the first connection on the socket that systemd holds.
        self.root.run("systemctl", "stop", f"{NAME}.service")
        self.root.run("systemctl", "start", f"{NAME}.socket")
        self.assertEqual(self.active(f"{NAME}.service"), "inactive")
        self.assertEqual(self.running(), "2.0.0")
        self.assertEqual(self.active(f"{NAME}.service"), "active")
        self.root.run("systemctl", "stop", f"{NAME}.socket", f"{NAME}.service")
        self.root.run("systemctl", "start", f"{NAME}.service")

        if not STACK_SKIP:
            self.stack_under_the_sandbox()

        self.root.run("dpkg", "--remove", NAME)
        self.assertNotEqual(self.active(f"{NAME}.service"), "active")
        self.assertTrue(self.root.get().startswith("refused"))
        self.assertFalse(os.path.exists(self.root.outside(TOP)))
        with open(os.path.join(state, "kept")) as file:
            self.assertEqual(file.read(), "state\n")
        self.root.run("dpkg", "--purge", NAME)
        self.assertFalse(os.path.exists(state))
        self.assertFalse(os.path.lexists(self.root.outside(f"/var/lib/{NAME}")))
        self.assertFalse(os.path.exists(self.root.outside(f"/etc/default/{NAME}")))

    def test_apt_installs_from_the_signed_repository_and_refuses_another_key(self):
        signed = self.root.outside("/srv/repository")
        foreign = self.root.outside("/srv/foreign")
        # gpg's agent listens in its home, whose path must fit a socket's address.
        keys = tempfile.mkdtemp(prefix="movra-keys-")
        homes = [os.path.join(keys, "signer"), os.path.join(keys, "other")]
        try:
            for home, repository in zip(homes, (signed, foreign)):
                os.makedirs(home, mode=0o700)
                run("gpg", "--batch", "--homedir", home, "--passphrase", "", "--quick-gen-key",
                    f"{os.path.basename(home)} <test@movra.invalid>", "ed25519", "sign", "never")
                fingerprint = re.search(r"^fpr:+([0-9A-F]+):", run("gpg", "--batch", "--homedir", home, "--with-colons",
                                                                    "--list-secret-keys").stdout, re.M).group(1)
                run(*BUILDER[:-1], "apt-repository", "--deb", version_file("2.0.0", "deb"), "--key", fingerprint,
                    "--gnupg-home", home, "--architecture", "amd64", "--output", repository)
        finally:
            for home in homes:
                run("gpgconf", "--homedir", home, "--kill", "all", check=False)
            shutil.rmtree(keys, ignore_errors=True)
        # Both name the signer's key; the foreign repository is signed by the other.
        shutil.copy(os.path.join(signed, "keyring.gpg"), self.root.outside(f"/usr/share/keyrings/{NAME}.gpg"))
        lists = {}
        for repository in ("repository", "foreign"):
            lists[repository] = f"/etc/apt/{repository}.list"
            with open(self.root.outside(lists[repository]), "w") as file:
                file.write(f"deb [signed-by=/usr/share/keyrings/{NAME}.gpg] file:/srv/{repository} stable main\n")

        def apt(repository, *arguments):
            # Only this repository: the root's network reaches no other.
            return self.root.run("apt-get", "-q", "-o", f"Dir::Etc::SourceList={lists[repository]}",
                                 "-o", "Dir::Etc::SourceParts=-", *arguments, check=False)

        refused = apt("foreign", "update")
        self.assertIn("NO_PUBKEY", refused.stdout + refused.stderr)
        self.assertNotEqual(apt("foreign", "install", "--yes", NAME).returncode, 0)
        self.assertFalse(os.path.exists(self.root.outside(TOP)))

        updated = apt("repository", "update")
        self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
        installed = apt("repository", "install", "--yes", NAME)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(self.running(), "2.0.0")
        self.root.run("dpkg", "--purge", NAME)
        self.assertFalse(os.path.exists(self.root.outside(TOP)))

    def stack_under_the_sandbox(self):
        """The stack tests' server, run once with every setting of the installed unit's [Service]
        but those of its start and stop, under a state directory of its own."""
        with open(self.root.outside(f"/usr/lib/systemd/system/{NAME}.service")) as file:
            text = file.read()
        service = text.split("[Service]\n", 1)[1].split("\n[", 1)[0]
        lifecycle = ("Type", "NotifyAccess", "ExecStart", "EnvironmentFile", "Restart", "RestartSec",
                     "TimeoutStartSec", "TimeoutStopSec")
        properties = []
        for line in service.splitlines():
            key, _, value = line.partition("=")
            if line and not line.startswith("#") and key not in lifecycle:
                properties += ["--property", f"{key}={value.replace('%S', '/var/lib').replace(NAME, 'stack')}"]
        self.assertIn("MemoryDenyWriteExecute=yes", properties)
        self.assertIn("SystemCallFilter=@system-service", properties)
        package = os.listdir(self.root.outside("/srv/stack"))[0]
        done = self.root.run("systemd-run", "--quiet", "--wait", "--pipe", "--collect", *properties,
                             f"/srv/stack/{package}/{NAME}", "check", "http://127.0.0.1:8080/health", timeout=300)
        report = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        self.assertEqual(report.get("cryptography.fernet"), "secret", done.stdout)
        self.assertEqual(report.get("cryptography.ed25519"), "64")
        self.assertEqual(report.get("numpy.solve"), "[2.0, 3.0]")
        self.assertEqual(report.get("lxml.xpath"), "['a', 'b']")
        self.assertEqual(report.get("lxml.ebcdic"), "ebcdic")
        self.assertEqual(report.get("requests.status"), "200")


class Container:
    """The Debian 12 root as an image, booted by podman run --systemd=always in a storage of its
    own, with the first of the image tests' adjustments that this machine's podman needs."""

    ADJUSTMENTS = ((), ("--runtime", "runc"))

    def __init__(self, tarball):
        # podman takes a run root of at most 50 characters: the build tree's may be longer.
        self.directory = tempfile.mkdtemp(prefix="movra-podman-")
        with open(os.path.join(self.directory, "containers.conf"), "w") as file:
            file.write("[containers]\ndefault_ulimits = []\n")
        self.options = ()
        self.environment = dict(os.environ)
        self.name = f"movra-system-{os.getpid()}"
        imported = self.podman("import", tarball, "localhost/movra-system-root", check=False)
        if imported.returncode != 0:
            raise unittest.SkipTest(f"podman cannot make an image on this machine: {imported.stderr.strip()}")
        refusals = []
        for options, conf in [(o, c) for c in (False, True) for o in self.ADJUSTMENTS]:
            self.options = options
            self.environment = dict(os.environ, **({"CONTAINERS_CONF": os.path.join(self.directory, "containers.conf")}
                                                   if conf else {}))
            started = self.podman("run", "--detach", "--systemd=always", "--network", "none", "--name", self.name,
                                  "localhost/movra-system-root", "/sbin/init", check=False)
            if started.returncode == 0 and self.booted():
                print(f"podman adjustments: {' '.join(options) or 'none'}{' and containers.conf' if conf else ''}")
                return
            refusals.append(f"{' '.join(options) or 'as it is'}{' with containers.conf' if conf else ''}: "
                            f"{started.stderr.strip()}")
            self.podman("rm", "--force", self.name, check=False)
        self.close()
        raise unittest.SkipTest("podman boots no root with systemd here: " + " / ".join(refusals))

    def podman(self, *arguments, check=True, timeout=300):
        # Its own libpod directory too (events, exit files), which `system reset` removes: the
        # machine's /run/libpod is shared by every podman on it, such as another build tree's test.
        return run("podman", "--root", os.path.join(self.directory, "root"), "--runroot",
                   os.path.join(self.directory, "run"), "--tmpdir", os.path.join(self.directory, "libpod"),
                   *self.options, *arguments, check=check, timeout=timeout, env=self.environment,
                   stdin=subprocess.DEVNULL)

    def booted(self):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            asked = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=120)
            if asked.stdout.strip() in ("running", "degraded"):
                return True
            time.sleep(0.2)
        return False

    def run(self, *command, check=True, timeout=300):
        return self.podman("exec", self.name, *command, check=check, timeout=timeout)

    def get(self, path="/health", port=8080):
        pid = self.podman("inspect", "--format", "{{.State.Pid}}", self.name).stdout.strip()
        done = run("nsenter", "--target", pid, "--net", "--", sys.executable, "-I", "-c",
                   "import sys, urllib.request\n"
                   "try:\n"
                   "    print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())\n"
                   "except OSError as error:\n"
                   "    print('refused', error)\n", f"http://127.0.0.1:{port}{path}")
        return done.stdout.strip()

    def close(self):
        for cleaning in (("rm", "--all", "--force"), ("rmi", "--all", "--force")):
            self.podman(*cleaning, check=False)
        self.podman("system", "reset", "--force", check=False)
        run("rm", "-rf", "--one-file-system", self.directory, check=False)


class Podman(Service, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if ROOT_SKIP:
            raise unittest.SkipTest(ROOT_SKIP)
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for podman's --systemd=always with a root of its own")
        if not shutil.which("podman"):
            raise unittest.SkipTest("no podman (tools/install-deps)")
        made = run(os.path.join(SOURCE, "tools", "test-root"), "bookworm", *MACHINE_PACKAGES,
                   check=False)
        if made.returncode != 0:
            raise unittest.SkipTest(f"no Debian 12 root with systemd: {made.stderr.strip()}")
        cls.root = Container(made.stdout.strip())

    @classmethod
    def tearDownClass(cls):
        cls.root.close()

    def test_install_and_upgrade(self):
        self.root.run("mkdir", "/packages")
        for version in ("1.0.0", "2.0.0"):
            self.root.podman("cp", version_file(version, "deb"), f"{self.root.name}:/packages/")
        self.install("1.0.0")
        self.assertEqual(self.active(f"{NAME}.service"), "active")
        self.assertEqual(self.running(), "1.0.0")
        self.install("2.0.0")
        self.assertEqual(self.running(), "2.0.0")
        self.assertEqual(self.release("list").stdout, "  1.0.0\n* 2.0.0\n")


if __name__ == "__main__":
    chosen = {"files": (Files, Readiness), "booted": (Booted,), "podman": (Podman,)}[PART]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case) for case in chosen)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.skipped and result.wasSuccessful() and len(result.skipped) >= result.testsRun:
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)
