"""The image's layout from tiny packages of two architectures: which layer each path goes to, the
entries' owners and times, the descriptors' digests and sizes against the blobs, the diff_ids
against the layers' uncompressed bytes, the index's order and its SBOM artifacts, the same bytes
built twice; and the tarballs that it refuses.

    image_layout_test.py PACKAGING_DIR CACHE_DIR
"""

import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
import compression  # noqa: E402
import image  # noqa: E402
import layers  # noqa: E402
from errors import BuildError  # noqa: E402

EPOCH = 1700000000
TOP = "movra-server-1.0"
# The package's files by path below its top; None for a directory.
PACKAGE = {
    "": None,
    "movra-server": b"launcher",
    "bin": None,
    "bin/movra-init": b"init",
    "runtime": None,
    "runtime/bin/python3": b"entry",
    "runtime/lib/python3/dist-packages/yaml/__init__.py": b"yaml",
    "licenses/python3-yaml/copyright": b"MIT",
    "app/V2/scripts/server_cli.py": b"serve",
    "sbom.spdx.json": b"{}",
}
# The layer that each path lands in, written out: the runtime, the dependencies, the application.
LAYERS = [
    {"dev", "home", "home/movra", "opt", "proc", "tmp", f"opt/{TOP}", f"opt/{TOP}/movra-server", f"opt/{TOP}/bin",
     f"opt/{TOP}/bin/movra-init", f"opt/{TOP}/runtime", f"opt/{TOP}/runtime/bin/python3"},
    {f"opt/{TOP}/runtime/lib/python3/dist-packages/yaml/__init__.py", f"opt/{TOP}/licenses/python3-yaml/copyright"},
    {f"opt/{TOP}/app/V2/scripts/server_cli.py", f"opt/{TOP}/sbom.spdx.json"},
]
FACTS = image.Facts(title="Movra Server", version="1.0", revision="abc", source="", licenses="Apache-2.0",
                    epoch=EPOCH, launcher="movra-server", init="bin/movra-init", reference="movra-server:1.0",
                    arguments=("serve",), port=8080, user=65534, home="/home/movra")
PARTS = layers.Parts("app", "runtime")


def write_tarball(path, files, top=TOP):
    with tarfile.open(path, "w:gz") as archive:
        for relative, data in files.items():
            info = tarfile.TarInfo(f"{top}/{relative}".rstrip("/"))
            info.mtime = 12345
            info.uid = info.gid = 1000
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))


class Layout(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name

    def platforms(self, files=PACKAGE):
        made = []
        for architecture in ("arm64", "amd64"):  # out of order: the index sorts them
            tarball = os.path.join(self.directory, f"{architecture}.tar.gz")
            sbom = os.path.join(self.directory, f"{architecture}.spdx.json")
            write_tarball(tarball, files)
            with open(sbom, "w") as file:
                file.write(f'{{"for": "{architecture}"}}')
            made.append(image.Platform(tarball, sbom, architecture))
        return made

    def build(self, platforms):
        compressor = compression.Compressor(os.path.join(self.directory, "kept"), EPOCH, 2)
        return image.build_layout(platforms, FACTS, PARTS, compressor)

    def test_the_index_its_images_and_their_layers(self):
        blobs, index, image_index, images = self.build(self.platforms())

        def blob(descriptor):
            data = blobs.contents[descriptor["digest"]]
            self.assertEqual(descriptor["digest"], "sha256:" + hashlib.sha256(data).hexdigest())
            self.assertEqual(descriptor["size"], len(data))
            return data

        top = json.loads(index)
        self.assertEqual(len(top["manifests"]), 1)
        self.assertEqual(top["manifests"][0]["annotations"], {"org.opencontainers.image.ref.name": "movra-server:1.0"})
        self.assertEqual(top["manifests"][0]["digest"], image_index.digest)
        listed = json.loads(blob(top["manifests"][0]))["manifests"]
        # Each platform's image, then its SBOM under the unknown platform, by architecture.
        self.assertEqual([(entry.get("artifactType"), entry["platform"]["architecture"]) for entry in listed],
                         [(None, "amd64"), ("application/spdx+json", "unknown"),
                          (None, "arm64"), ("application/spdx+json", "unknown")])
        self.assertEqual(images, {"linux/amd64": listed[0]["digest"], "linux/arm64": listed[2]["digest"]})
        for manifest_entry, artifact_entry, architecture in ((listed[0], listed[1], "amd64"),
                                                             (listed[2], listed[3], "arm64")):
            with self.subTest(architecture=architecture):
                self.assertEqual(artifact_entry["annotations"], {"vnd.movra.sbom.subject": manifest_entry["digest"]})
                artifact = json.loads(blob(artifact_entry))
                self.assertEqual(artifact["subject"]["digest"], manifest_entry["digest"])
                self.assertEqual(json.loads(blob(artifact["layers"][0])), {"for": architecture})
                manifest = json.loads(blob(manifest_entry))
                config = json.loads(blob(manifest["config"]))
                self.assertEqual(config["architecture"], architecture)
                self.assertEqual(config["config"]["Entrypoint"],
                                 [f"/opt/{TOP}/bin/movra-init", f"/opt/{TOP}/movra-server"])
                self.assertEqual(len(manifest["layers"]), 3)
                for layer, diff_id, paths in zip(manifest["layers"], config["rootfs"]["diff_ids"], LAYERS):
                    raw = gzip.decompress(blob(layer))
                    self.assertEqual(diff_id, "sha256:" + hashlib.sha256(raw).hexdigest())
                    with tarfile.open(fileobj=io.BytesIO(raw)) as archive:
                        entries = archive.getmembers()
                    names = [entry.name for entry in entries]
                    self.assertEqual(set(names), paths)
                    self.assertEqual(names, sorted(names, key=os.fsencode))
                    for entry in entries:
                        self.assertEqual(entry.mtime, EPOCH, entry.name)
                        self.assertEqual((entry.uid, entry.gid), (65534, 65534) if entry.name == "home/movra"
                                         else (0, 0), entry.name)

    def test_the_same_inputs_give_the_same_bytes(self):
        platforms = self.platforms()
        first = self.build(platforms)
        second = self.build(platforms)
        self.assertEqual(first[1], second[1])
        self.assertEqual(first[0].contents, second[0].contents)

    def test_a_tarball_it_cannot_take_is_refused(self):
        cases = [
            ({key: value for key, value in PACKAGE.items() if key != "bin/movra-init"},
             f"holds no {TOP}/bin/movra-init"),
            ({**PACKAGE, "../evil": b"x"}, "lies outside the package's directory"),
        ]
        for files, error in cases:
            with self.subTest(error=error), self.assertRaisesRegex(BuildError, error):
                self.build(self.platforms(files))


class Compressing(unittest.TestCase):
    def test_equal_pieces_are_compressed_once_and_each_stream_keeps_its_own(self):
        piece = bytes(range(256)) * (compression.PIECE // 256)
        streams = [piece * 2, piece, b"", piece + b"tail"]
        made = []
        member = compression.member

        def counted(data, level, epoch):
            made.append(hashlib.sha256(data).hexdigest())
            return member(data, level, epoch)

        with tempfile.TemporaryDirectory() as directory:
            compression.member = counted
            try:
                compressed = compression.Compressor(os.path.join(directory, "kept"), EPOCH, 8).compress(streams)
            finally:
                compression.member = member
        self.assertEqual(sorted(made), sorted({hashlib.sha256(data).hexdigest() for data in (piece, b"", b"tail")}))
        self.assertEqual([gzip.decompress(data) for data in compressed], streams)


if __name__ == "__main__":
    unittest.main()
