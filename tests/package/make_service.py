"""Makes the service tests' application directory: tests/package/service copied to OUT/app as a
git work tree of one commit, with what a user's directory holds besides and the package must
leave out: a .env holding a secret, an editor's dotfile, stale bytecode, a private key and an ssh
key, a link inside the directory (copied as its file), a dangling link, one leading out of the
directory, one to a directory, and a fifo.

    make_service.py SOURCE OUT

The commit's author, committer and times are fixed, so that its hash, which the image names as
its revision, is the same at every configure; OUT is made again only when SOURCE or this script
change.
"""

import hashlib
import os
import shutil
import subprocess
import sys


def key_of(source):
    digest = hashlib.sha256()
    for path in [os.path.abspath(__file__)] + sorted(
            os.path.join(directory, name) for directory, _, names in os.walk(source) for name in names):
        digest.update(os.path.relpath(path, source).encode() + b"\0")
        with open(path, "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()


def git(app, *arguments):
    environment = dict(os.environ, GIT_AUTHOR_NAME="Notes Author", GIT_AUTHOR_EMAIL="author@notes.invalid",
                       GIT_COMMITTER_NAME="Notes Author", GIT_COMMITTER_EMAIL="author@notes.invalid",
                       GIT_AUTHOR_DATE="2026-01-15T12:00:00Z", GIT_COMMITTER_DATE="2026-01-15T12:00:00Z",
                       GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "-C", app, "-c", "init.defaultBranch=main", "-c", "commit.gpgSign=false", *arguments],
                   check=True, capture_output=True, env=environment)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def main():
    source, out = sys.argv[1:3]
    key = key_of(source)
    key_file = os.path.join(out, "key")
    if os.path.isfile(key_file) and open(key_file).read() == key:
        return
    shutil.rmtree(out, ignore_errors=True)
    app = os.path.join(out, "app")
    shutil.copytree(source, app)
    git(app, "init", "-q")
    git(app, "add", "-A")
    git(app, "commit", "-q", "-m", "The notes service")
    write(os.path.join(app, ".env"), "SECRET_KEY=d2hhdCB0aGUgcGFja2FnZSBtdXN0IG5ldmVyIGhvbGQ\n")
    write(os.path.join(app, ".editorconfig"), "root = true\n")
    write(os.path.join(app, "V2", "notes", "__pycache__", "store.cpython-311.pyc"), "stale bytecode\n")
    write(os.path.join(app, "V2", "certs", "server.key"), "a private key\n")
    write(os.path.join(app, "V2", "certs", "client.pem"), "a private key and its certificate\n")
    write(os.path.join(app, "V2", "id_ed25519"), "an ssh key\n")
    os.symlink("store.py", os.path.join(app, "V2", "notes", "current.py"))
    os.symlink("missing.txt", os.path.join(app, "V2", "dangling"))
    os.symlink("/etc/hostname", os.path.join(app, "V2", "hostname"))
    os.symlink("notes", os.path.join(app, "V2", "notes-link"))
    os.mkfifo(os.path.join(app, "V2", "control"))
    with open(key_file, "w") as file:
        file.write(key)


if __name__ == "__main__":
    main()
