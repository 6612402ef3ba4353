"""The image's signatures: the files that make an engine take the image only signed by the release
key, and the push that signs it.

An engine built on containers/image (podman, skopeo, buildah) reads `policy.json`, whose `signedBy`
entry for the image's repository names the GPG key that must have signed what it pulls, and the
YAML files of `registries.d/`, which say where a repository's signatures lie: a lookaside store, a
tree of plain files beside the registry, read over HTTP(S) or from a directory. `skopeo copy
--sign-by` signs the manifest that it pushes ("simple signing") and writes the signature to the
store's staging URL. Debian 12's skopeo and podman are built without sigstore; this needs none.

    package.py image-trust --repository HOST/PATH --lookaside URL --key-path FILE --out DIR --name NAME
        Writes DIR/policy.json and DIR/registries.d/NAME.yaml: images of the repository must be
        signed by the key in FILE (a public key as `gpg --export` writes it, on the machine that
        pulls); their signatures are read from URL. Every other image is taken unchecked, as
        Debian's default policy takes it.

    package.py sign-image --layout DIR [--reference NAME:TAG] --sign-by FINGERPRINT
                          --to HOST/PATH:TAG --signatures DIR [--passphrase-file FILE] [--no-tls-verify]
        Copies the image of the layout (the one that the layout's index names, or NAME:TAG), every
        platform and the SBOM, to the registry with skopeo, each manifest and the index signed by
        the key of FINGERPRINT in GnuPG's keyring ($GNUPGHOME), and writes the signatures into
        the signatures directory, the tree to publish at the lookaside URL.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import tempfile
import urllib.parse
from typing import Any

import command_line
from errors import fail

POLICY = "policy.json"
REGISTRIES_D = "registries.d"

# A repository in the fully expanded form that both files are keyed by: a registry host (with a
# dot or a port, or localhost, or a bare name would be read as one on docker.io) and its path.
_COMPONENT = r"[a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*"
_REPOSITORY = re.compile(
    r"(?P<host>localhost|[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+|\[[0-9A-Fa-f:]+\]|[A-Za-z0-9-]+(?=:))(?::[0-9]+)?"
    rf"(?:/{_COMPONENT})+"
)
_TAG = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}")
_FINGERPRINT = re.compile(r"(?:[0-9A-Fa-f]{16}|[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})")


def check_repository(repository: str, what: str) -> None:
    if not _REPOSITORY.fullmatch(repository):
        fail(f"{what}: {repository} is no repository in full: HOST[:PORT]/PATH, lower case, no tag "
             "(registry.example.com/movra-server)")


def policy(repository: str, key_path: str) -> dict[str, object]:
    """The policy: the repository's images signed by the key, others as by default."""
    return {
        "default": [{"type": "insecureAcceptAnything"}],
        "transports": {
            "docker": {
                repository: [{"type": "signedBy", "keyType": "GPGKeys", "keyPath": key_path}],
            },
        },
    }


def registries(repository: str, key: str, url: str) -> str:
    """A registries.d file naming the repository's lookaside store under `key`; YAML, its strings
    quoted as JSON."""
    return f"docker:\n  {json.dumps(repository)}:\n    {key}: {json.dumps(url)}\n"


def write(path: str, text: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as file:
        file.write(text)
    os.replace(path + ".new", path)


def command_trust(options: command_line.ImageTrust) -> None:
    check_repository(options.repository, "MOVRA_IMAGE_REPOSITORY")
    if not re.match(r"(https?|file)://", options.lookaside):
        fail(f"MOVRA_IMAGE_LOOKASIDE: {options.lookaside} is no https://, http:// or file:// URL")
    if not os.path.isabs(options.key_path):
        fail(f"MOVRA_IMAGE_SIGNING_KEY_PATH: {options.key_path} is no absolute path")
    write(os.path.join(options.out, POLICY), json.dumps(policy(options.repository, options.key_path), indent=4) + "\n")
    write(os.path.join(options.out, REGISTRIES_D, f"{options.name}.yaml"),
          registries(options.repository, "lookaside", options.lookaside))


def read_json(path: str, what: str) -> dict[str, Any]:
    try:
        with open(path) as file:
            data = json.load(file)
    except (OSError, ValueError) as error:
        fail(f"sign-image: {what}: {error}")
    if not isinstance(data, dict):
        fail(f"sign-image: {what}: no JSON object")
    return data


def layout_manifests(layout: str, reference: str | None) -> tuple[str, list[str]]:
    """The name of the layout's image (the one that its index names, unless given) and the digests
    of the manifests that a copy of it with --all pushes unchanged: each that its image index
    lists, or the image's own manifest when it is no index."""
    index = read_json(os.path.join(layout, "index.json"), f"{layout} is no OCI image layout")
    named = {m.get("annotations", {}).get("org.opencontainers.image.ref.name"): m for m in index.get("manifests", [])}
    named.pop(None, None)
    if reference is None:
        if len(named) != 1:
            fail(f"sign-image: the layout {layout} names {len(named)} images; give --reference")
        reference = next(iter(named))
    if reference not in named:
        fail(f"sign-image: the layout {layout} names no image {reference}")
    top = named[reference]
    if top.get("mediaType") != "application/vnd.oci.image.index.v1+json":
        return reference, [top["digest"]]
    algorithm, _, value = top["digest"].partition(":")
    image_index = read_json(os.path.join(layout, "blobs", algorithm, value), f"the layout {layout} lacks its image index")
    return reference, [m["digest"] for m in image_index.get("manifests", [])]


def command_sign(options: command_line.SignImage) -> None:
    layout = os.path.abspath(options.layout)
    if ":" in layout:
        fail(f"sign-image: the layout's path {layout} holds a colon, which skopeo reads as its reference's start")
    reference, manifests = layout_manifests(layout, options.reference)
    repository, colon, tag = options.to.rpartition(":")
    if not colon or "/" in tag or not _TAG.fullmatch(tag):
        fail(f"sign-image: --to {options.to} names no tag: HOST[:PORT]/PATH:TAG")
    check_repository(repository, "sign-image: --to")
    if not _FINGERPRINT.fullmatch(options.sign_by):
        fail(f"sign-image: --sign-by {options.sign_by} is no key's fingerprint (gpg --list-keys --with-colons "
             "shows it on the line fpr)")
    # skopeo makes the directory as it writes the signatures into it.
    signatures = os.path.abspath(options.signatures)
    with tempfile.TemporaryDirectory(prefix="sign-image.") as temp:
        # Only the staging store, so that no registries.d of the machine's sends the signatures
        # elsewhere.
        configuration = os.path.join(temp, REGISTRIES_D)
        write(os.path.join(configuration, "staging.yaml"),
              registries(repository, "lookaside-staging", "file://" + urllib.parse.quote(signatures)))
        digest_file = os.path.join(temp, "digest")
        # Every platform and the SBOM, as the image is published: skopeo signs each manifest and
        # the index; podman checks the signature of the platform's image that it picks.
        command = ["skopeo", "--registries.d", configuration, "copy", "--all", "--sign-by", options.sign_by,
                   "--digestfile", digest_file]
        if options.passphrase_file:
            command += ["--sign-passphrase-file", options.passphrase_file]
        if options.no_tls_verify:
            command.append("--dest-tls-verify=false")
        command += [f"oci:{layout}:{reference}", f"docker://{options.to}"]
        try:
            done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        except OSError as error:
            fail(f"sign-image: skopeo does not run: {error}")
        if done.returncode != 0:
            said = " / ".join(done.stderr.strip().splitlines()[-3:]) or "nothing"
            fail(f"sign-image: skopeo copy to {options.to} failed with status {done.returncode}: {said}")
        with open(digest_file) as file:
            # The index as the registry holds it, which skopeo may have written anew.
            digest = file.read().strip()
    # The store's tree: the repository's path, then each manifest's digest; its signatures numbered.
    path = repository.split("/", 1)[1]
    signed_manifests = list(dict.fromkeys([digest, *manifests]))
    for signed in signed_manifests:
        algorithm, _, value = signed.partition(":")
        store = os.path.join(signatures, f"{path}@{algorithm}={value}")
        if not (os.path.isdir(store) and any(name.startswith("signature-") for name in os.listdir(store))):
            fail(f"sign-image: skopeo wrote no signature of {signed} into {signatures}")
    print(f"sign-image: {options.to} ({digest}) signed by {options.sign_by}: "
          f"{len(signed_manifests)} manifests' signatures in {signatures}")


