"""The configure's checks of the package's cache variables (builder/cache_variables.cmake), run
by CMake itself: a list written with commas or spaces is refused with the ; form shown, and a
directory variable that names no directory is refused, and a file variable that names no file;
each in one line that names the variable.
And what the target `demo` runs (demo/command.cmake): the demo script's report, or another
application's own --help.

    cache_variables_test.py CMAKE PACKAGING_DIR DEMO_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = sys.argv.pop(1)
PACKAGING = sys.argv.pop(1)
DEMO = sys.argv.pop(1)


def configure(directory, check, variable, value, *arguments):
    """CMake's status and error lines for `check` of `variable` (and `arguments`) set to `value`."""
    script = os.path.join(directory, "check.cmake")
    with open(script, "w") as file:
        file.write(f'include("{PACKAGING}/cache_variables.cmake")\n{check}({" ".join((variable, *arguments))})\n')
    done = subprocess.run([CMAKE, f"-D{variable}={value}", "-P", script], capture_output=True, text=True)
    return done.returncode, [line.strip() for line in done.stderr.splitlines() if "package:" in line]


class Lists(unittest.TestCase):
    def test_table(self):
        fixed = '-DMOVRA_PACKAGE_DEBIAN_PACKAGES="python3-flask;python3-gunicorn"'
        cases = [
            # (the value, None if accepted, else the words of the line)
            ("python3-flask;python3-gunicorn", None),
            ("python3-flask", None),
            ("", None),
            ("python3-flask,python3-gunicorn", 'holds "python3-flask,python3-gunicorn"; a CMake list is written with ;: '
                                               + fixed),
            ("python3-flask python3-gunicorn", fixed),
            ("python3-flask, python3-gunicorn", fixed),
            ("python3-yaml;python3-flask,python3-gunicorn", 'holds "python3-flask,python3-gunicorn"'),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for value, words in cases:
                with self.subTest(value=value):
                    status, lines = configure(directory, "movra_check_list", "MOVRA_PACKAGE_DEBIAN_PACKAGES", value)
                    if words is None:
                        self.assertEqual((status, lines), (0, []))
                        continue
                    self.assertNotEqual(status, 0)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("package: MOVRA_PACKAGE_DEBIAN_PACKAGES holds "), lines)
                    self.assertIn(words, lines[0])


class Paths(unittest.TestCase):
    def test_table(self):
        with tempfile.TemporaryDirectory() as directory:
            file = os.path.join(directory, "requirements.txt")
            with open(file, "w"):
                pass
            missing = os.path.join(directory, "missing")
            app, requirements = "MOVRA_PACKAGE_APP_DIR", "MOVRA_PACKAGE_REQUIREMENTS"
            cases = [
                # (the variable, the kind it names, the value, None if accepted, else the line)
                (app, "DIRECTORY", directory, None),
                (app, "DIRECTORY", "", None),
                (app, "DIRECTORY", file, f"package: {app} names {file}, which is no directory"),
                (app, "DIRECTORY", missing, f"package: {app} names {missing}, which does not exist"),
                (requirements, "FILE", file, None),
                (requirements, "FILE", "", None),
                (requirements, "FILE", directory, f"package: {requirements} names {directory}, which is a directory"),
                (requirements, "FILE", missing, f"package: {requirements} names {missing}, which does not exist"),
            ]
            for variable, kind, value, line in cases:
                with self.subTest(variable=variable, value=value):
                    status, lines = configure(directory, "movra_check_path", variable, value, kind)
                    if line is None:
                        self.assertEqual((status, lines), (0, []))
                    else:
                        self.assertNotEqual(status, 0)
                        self.assertEqual(lines, [line])


class DemoCommand(unittest.TestCase):
    def test_table(self):
        cases = [
            # (MOVRA_PACKAGE_APP_DIR, the arguments, the words of the comment)
            ("", "report;--greeting;hello, world", "the demo script's report"),
            ("/srv/notesvc", "--help", "the application of MOVRA_PACKAGE_APP_DIR (/srv/notesvc), asked for its own help"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            script = os.path.join(directory, "demo.cmake")
            with open(script, "w") as file:
                file.write(f'include("{DEMO}/command.cmake")\nmovra_demo_command(arguments what)\n'
                           'message(STATUS "arguments=${arguments}")\nmessage(STATUS "what=${what}")\n')
            for app_dir, arguments, words in cases:
                with self.subTest(app_dir=app_dir):
                    done = subprocess.run([CMAKE, f"-DMOVRA_PACKAGE_APP_DIR={app_dir}", "-P", script],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(f"-- arguments={arguments}\n", done.stdout)
                    self.assertIn(words, done.stdout)


if __name__ == "__main__":
    unittest.main()
