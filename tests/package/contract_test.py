"""The builder's reading of the contract that CMake writes for it: the build's own file read whole,
its layout the same as the shell include's, written from the same words by another template, and
a file that is not the contract's form refused with a line that says what is wrong.

    contract_test.py BUILDER_DIR CONTRACT_JSON CONTRACT_SH
"""

import dataclasses
import json
import os
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv.pop(1))
import layout  # noqa: E402
from errors import BuildError  # noqa: E402

CONTRACT_JSON = sys.argv.pop(1)
CONTRACT_SH = sys.argv.pop(1)

# The shell include's names of the layout's fields.
SHELL_NAMES = {
    "launcher_name": "movra_launcher_file_name",
    "init_path": "movra_init_path",
    "interpreter_path": "movra_interpreter_path",
    "server_script_path": "movra_server_script_path",
    "runtime_interpreter": "movra_runtime_interpreter",
    "runtime_loader": "movra_runtime_loader",
    "runtime_c_library_need": "movra_runtime_c_library_need",
}


def shell_words():
    with open(CONTRACT_SH) as file:
        return dict(re.findall(r"^(\w+)='([^']*)'$", file.read(), re.MULTILINE))


class BuildsContract(unittest.TestCase):
    def test_it_reads_whole_and_agrees_with_the_shell_include(self):
        read = layout.read(CONTRACT_JSON)
        words = shell_words()
        for field, name in SHELL_NAMES.items():
            with self.subTest(field=field):
                self.assertIn(name, words)
                self.assertEqual(getattr(read, field), words[name])

    def test_every_field_has_a_value(self):
        read = layout.read(CONTRACT_JSON)
        for field in dataclasses.fields(layout.Layout):
            with self.subTest(field=field.name):
                self.assertTrue(getattr(read, field.name), f"{field.name} is empty")


class Refusals(unittest.TestCase):
    def test_a_file_not_of_the_contracts_form(self):
        with open(CONTRACT_JSON) as file:
            whole = json.load(file)
        without = {key: value for key, value in whole.items() if key != "runtime_loader"}
        cases = [
            ("a field missing", json.dumps(without), "lacks ['runtime_loader'] and has [] besides"),
            ("a field besides", json.dumps({**whole, "runtime_linker": "x"}), "lacks [] and has ['runtime_linker']"),
            ("a number as text", json.dumps({**whole, "image_user": "65534"}), "image_user is no int"),
            ("a truth value for a number", json.dumps({**whole, "image_user": True}), "image_user is no int"),
            ("a list for a map", json.dumps({**whole, "host_loaders": ["/lib/ld.so"]}),
             "host_loaders is no dict[str, str]"),
            ("a number for a path", json.dumps({**whole, "runtime_loader": 1}), "runtime_loader is no str"),
            ("a list for the whole", json.dumps([whole]), "not the build's contract"),
            ("no JSON", "{", "no JSON"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "contract.json")
            for description, text, words in cases:
                with self.subTest(description):
                    with open(path, "w") as file:
                        file.write(text)
                    with self.assertRaises(BuildError) as raised:
                        layout.read(path)
                    self.assertIn(words, str(raised.exception))
                    self.assertTrue(str(raised.exception).startswith(path + ": "))


if __name__ == "__main__":
    unittest.main()
