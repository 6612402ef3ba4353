"""The builder's rules for the application's directory and the service's identity, as tables:
what of a directory goes in and what is left out with which reason (the ignore file, its `!`
lines, dotfiles and secret-looking names, links and special files), the line told for each
default leaving-out, the licence expressions taken and refused, and the Deployment's fields.

    app_files_test.py PACKAGING_DIR CACHE_DIR
"""

import io
import logging
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
import builder_libraries  # noqa: E402

builder_libraries.bring(sys.argv.pop(1))
from trees import make_tree  # noqa: E402
import app_files  # noqa: E402
import deployment  # noqa: E402
import identity  # noqa: E402
from errors import BuildError  # noqa: E402


class Selection(unittest.TestCase):
    # (name, the directory's entries, files that go in, what is left out -> a word of its reason)
    CASES = [
        ("sources go in, bytecode and version control never",
         {"V2/a.py": "", "V2/__pycache__/a.cpython-311.pyc": "", "V2/b.pyc": "", ".git/HEAD": "", "sub/.hg/x": "",
          ".svn/x": "", "vendored/.git": "gitdir: elsewhere"},
         ["V2/a.py"],
         {"V2/__pycache__/": "bytecode", "V2/b.pyc": "bytecode", ".git/": "version control",
          "sub/.hg/": "version control", ".svn/": "version control", "vendored/.git": "version control"}),
        ("dotfiles and secret-looking names, anywhere",
         {".env": "", ".env.production": "", "conf/.npmrc": "", "tls/server.pem": "", "tls/server.key": "",
          "ssh/id_rsa": "", "ssh/id_rsa.pub": "", "tls/a.p12": "", "tls/a.pfx": "", "tls/keys.txt": ""},
         ["tls/keys.txt"],
         {".env": "secret", ".env.production": "secret", "conf/.npmrc": "dotfile", "tls/server.pem": "secret",
          "tls/server.key": "secret", "ssh/id_rsa": "secret", "ssh/id_rsa.pub": "secret", "tls/a.p12": "secret",
          "tls/a.pfx": "secret"}),
        ("the ignore file leaves out and takes back, a later line winning",
         {".movraignore": "*.log\n/data/\n!/.env.example\n!tls/public.pem\nkeep.txt\n!keep.txt\n",
          "run.log": "", "sub/run.log": "", "data/db.sqlite": "", "sub/data/x": "", ".env.example": "",
          ".env": "", "tls/public.pem": "", "tls/private.pem": "", "keep.txt": ""},
         [".env.example", "keep.txt", "sub/data/x", "tls/public.pem"],
         {"run.log": "matched", "sub/run.log": "matched", "data/": "matched", ".env": "secret",
          "tls/private.pem": "secret"}),
        ("a dot directory is left out whole unless taken back",
         {".venv/lib/x.py": "", ".github/workflows/ci.yml": "", ".movraignore": "!/.github/\n"},
         [".github/workflows/ci.yml"],
         {".venv/": "dotfile"}),
        ("nothing below a directory left out is taken back",
         {".movraignore": "/build/\n!/build/keep.txt\n", "build/keep.txt": "", "build/other": ""},
         [],
         {"build/": "matched"}),
        ("a link to a file inside is its file; other links and special files stay out",
         {"V2/real.py": "x = 1\n", "V2/alias.py": ("link", "real.py"), "V2/up.py": ("link", "../V2/real.py"),
          "V2/gone": ("link", "nowhere"), "V2/host": ("link", "/etc/hostname"), "V2/dir": ("link", "."),
          "V2/pipe": "fifo", ".movraignore": "/V2/ignored-link\n", "V2/ignored-link": ("link", "nowhere")},
         ["V2/alias.py", "V2/real.py", "V2/up.py"],
         {"V2/gone": "does not exist", "V2/host": "outside", "V2/dir": "not a regular file", "V2/pipe": "fifo",
          "V2/ignored-link": "matched"}),
    ]

    def test_cases(self):
        for name, entries, files, left_out in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                make_tree(top, entries)
                selection = app_files.select(top)
                self.assertEqual(sorted(selection.files), sorted(files))
                self.assertEqual(sorted(selection.left_out), sorted(left_out))
                for relative, word in left_out.items():
                    self.assertIn(word, selection.left_out[relative], relative)

    def test_a_link_is_copied_as_its_file_and_modes_kept(self):
        with tempfile.TemporaryDirectory() as top, tempfile.TemporaryDirectory() as target:
            make_tree(top, {"V2/run.sh": "echo\n", "V2/alias.sh": ("link", "run.sh")})
            os.chmod(os.path.join(top, "V2/run.sh"), 0o755)
            app_files.copy(app_files.select(top), target)
            alias = os.path.join(target, "V2/alias.sh")
            self.assertFalse(os.path.islink(alias))
            with open(alias) as file:
                self.assertEqual(file.read(), "echo\n")
            self.assertEqual(os.stat(alias).st_mode & 0o777, 0o755)

    def test_each_default_leaving_out_is_one_line_saying_how_to_take_it_back(self):
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        logger = logging.getLogger("package.py")
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        try:
            with tempfile.TemporaryDirectory() as top:
                make_tree(top, {".env": "SECRET=1\n", "a b/[x].pem": "", "ok.py": "", "V2/gone": ("link", "x"),
                                ".movraignore": "*.log\n", "run.log": ""})
                app_files.select(top)
        finally:
            logger.removeHandler(handler)
        self.assertEqual(sorted(stream.getvalue().splitlines()), [
            "left out .env (a name that often holds a secret): a line !/.env in .movraignore includes it",
            "left out V2/gone: a link to x, which does not exist",
            "left out a b/[x].pem (a name that often holds a secret): a line !/a b/\\[x].pem in .movraignore "
            "includes it",
        ])

    def test_the_line_told_takes_the_file_back(self):
        with tempfile.TemporaryDirectory() as top:
            make_tree(top, {"a b/[x].pem": "", ".env": "", "id_*": ""})
            lines = [reason.split("a line ")[1].split(" in ")[0] for reason in app_files.select(top).left_out.values()]
            with open(os.path.join(top, ".movraignore"), "w") as file:
                file.write("".join(line + "\n" for line in lines))
            selection = app_files.select(top)
            self.assertEqual(sorted(selection.files), [".env", "a b/[x].pem", "id_*"])
            self.assertEqual(selection.left_out, {})


class Licence(unittest.TestCase):
    TAKEN = [("MIT", "MIT"), ("mit OR apache-2.0", "MIT OR Apache-2.0"), ("GPL-2.0+", "GPL-2.0-or-later"),
             ("NOASSERTION", "NOASSERTION"), ("LicenseRef-acme AND MIT", "LicenseRef-acme AND MIT"),
             ("Apache-2.0 WITH LLVM-exception", "Apache-2.0 WITH LLVM-exception")]
    REFUSED = [("Foo-1.0", "unknown licence Foo-1.0"), ("MIT AND (", "not an SPDX expression"),
               ("", "not an SPDX expression"), ("MIT OR Acme", "unknown licence Acme")]

    def test_taken(self):
        for given, stated in self.TAKEN:
            with self.subTest(given):
                self.assertEqual(identity.checked_licence(given), stated)

    def test_refused_with_one_line_naming_the_variable(self):
        for given, said in self.REFUSED:
            with self.subTest(given), self.assertRaises(BuildError) as raised:
                identity.checked_licence(given)
            self.assertTrue(str(raised.exception).startswith(f"MOVRA_PACKAGE_LICENSE: {given!r}: {said} "),
                            str(raised.exception))


class Deployment(unittest.TestCase):
    def test_values_go_in_as_json_scalars(self):
        self.assertEqual(deployment.render("name: @NAME@\nversion: @VERSION@\nport: @PORT@\n",
                                           {"NAME": "notes", "VERSION": "1.10", "PORT": 8080}),
                         'name: "notes"\nversion: "1.10"\nport: 8080\n')
        self.assertEqual(deployment.render("path: @P@\n", {"P": "/a: b\n# c"}), 'path: "/a: b\\n# c"\n')

    def test_a_field_that_the_image_does_not_give_fails(self):
        with self.assertRaises(BuildError) as raised:
            deployment.render("x: @MISSING@\n", {})
        self.assertIn("@MISSING@", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
