"""An apt repository of the package's .deb, signed with a key the user gives.

    package.py apt-repository --deb FILE... --key KEY [--gnupg-home DIR] --output DIR
                              [--suite S] [--component C] --architecture A

Writes DIR afresh: pool/ with the .debs, dists/S/C/binary-A/Packages and Packages.gz
(apt-ftparchive), dists/S/Release, its detached signature Release.gpg and InRelease, both made by
gpg with KEY (a fingerprint, key id or user id of the secret keyring, GNUPGHOME's or DIR of
--gnupg-home), and keyring.gpg, KEY's public key, for the machines' signed-by. The builder brings
no key of its own.

On a machine, with keyring.gpg copied to /usr/share/keyrings/NAME.gpg:

    deb [signed-by=/usr/share/keyrings/NAME.gpg] file:/srv/NAME-repository S C
"""

from __future__ import annotations

import gzip
import os
import shutil
import subprocess

import command_line
from errors import fail, run_tool


def gpg(home: str | None, *arguments: str) -> bytes:
    command = ["gpg", "--batch", "--yes", "--quiet"]
    if home:
        command += ["--homedir", home]
    return run_tool(*command, *arguments)


def command(options: command_line.AptRepository) -> None:
    if not options.key:
        fail("apt repository: no signing key: give MOVRA_APT_SIGNING_KEY, a key of your gpg keyring")
    # A key that cannot sign fails here, in one line, before anything is written.
    home = ["--homedir", options.gnupg_home] if options.gnupg_home else []
    secret = subprocess.run(["gpg", "--batch", *home, "--list-secret-keys", options.key], capture_output=True)
    if secret.returncode != 0:
        fail(f"apt repository: gpg holds no secret key {options.key} to sign with")
    output = os.path.abspath(options.output)
    shutil.rmtree(output, ignore_errors=True)
    pool = os.path.join(output, "pool", options.component)
    os.makedirs(pool)
    for deb in options.deb:
        shutil.copy(deb, pool)
    suite = os.path.join("dists", options.suite)
    binary = os.path.join(output, suite, options.component, f"binary-{options.architecture}")
    os.makedirs(binary)
    # apt-ftparchive names the files relative to where it runs: the repository's top.
    done = subprocess.run(["apt-ftparchive", "packages", os.path.join("pool", options.component)],
                          cwd=output, capture_output=True)
    if done.returncode != 0 or not done.stdout:
        fail(f"apt-ftparchive packages failed with status {done.returncode}: {done.stderr.decode(errors='replace').strip()}")
    with open(os.path.join(binary, "Packages"), "wb") as file:
        file.write(done.stdout)
    with gzip.GzipFile(os.path.join(binary, "Packages.gz"), "wb", mtime=0) as file:
        file.write(done.stdout)
    release = run_tool(
        "apt-ftparchive", "-o", f"APT::FTPArchive::Release::Suite={options.suite}",
        "-o", f"APT::FTPArchive::Release::Codename={options.suite}",
        "-o", f"APT::FTPArchive::Release::Components={options.component}",
        "-o", f"APT::FTPArchive::Release::Architectures={options.architecture}",
        "release", os.path.join(output, suite))
    release_file = os.path.join(output, suite, "Release")
    with open(release_file, "wb") as file:
        file.write(release)
    gpg(options.gnupg_home, "--local-user", options.key, "--armor", "--detach-sign",
        "--output", release_file + ".gpg", release_file)
    gpg(options.gnupg_home, "--local-user", options.key, "--clearsign",
        "--output", os.path.join(output, suite, "InRelease"), release_file)
    gpg(options.gnupg_home, "--export", "--output", os.path.join(output, "keyring.gpg"), options.key)
    # Served to every machine, and read there by apt's own unprivileged user: readable whatever the
    # umask.
    for directory, _, files in os.walk(output):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    print(f"apt repository: {output} ({options.suite} {options.component}, signed by {options.key})")
