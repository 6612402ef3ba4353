"""The package as a service of the machine's package manager: a .deb (dpkg-deb) and an .rpm
(rpmbuild), each the same bytes when made again.

Both install the same files: /opt/NAME/releases/VERSION (the package as it is, its licences and
SBOM within), the switch command /opt/NAME/bin/NAME-release, the units NAME.service and
NAME.socket, and /etc/default/NAME, the one configuration file (a conffile). The maintainer
scripts are the same for both; they leave the releases that run, /opt/NAME/current and what
NAME-release makes, to that command (builder/service/release.in says why).

    package.py system-package --format deb|rpm --package-dir DIR --name NAME --app-version V
                              --architecture A --epoch-file FILE --output FILE --title T
                              --launcher-name L --interpreter-path REL --port N --health-path P
                              [--argument=ARG ...]
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile

import command_line
import identity
from errors import fail

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "service")
# What dpkg and rpm accept as a package's name and version, the stricter of the two.
NAME = re.compile(r"[a-z0-9][a-z0-9+.-]+")
VERSION = re.compile(r"[0-9][A-Za-z0-9.+~_]*")
# The architecture as rpm names it, by Debian's name.
RPM_ARCHITECTURE = {"amd64": "x86_64", "arm64": "aarch64"}
UNIT_DIRECTORY = "usr/lib/systemd/system"
# The unit's command when the build gives none: the demo's server on the configured address.
DEFAULT_COMMAND = ("serve", "--address", "${ADDRESS}", "--port", "${PORT}")


def file_name(kind: str, name: str, version: str, architecture: str) -> str:
    """The file's name as each package manager's tools name it."""
    if kind == "deb":
        return f"{name}_{version}_{architecture}.deb"
    return f"{name}-{version}-1.{RPM_ARCHITECTURE[architecture]}.rpm"


def unit_word(argument: str) -> str:
    """ARG as one word of a unit's command line: quoted when it holds a space or a quote."""
    if argument and not re.search(r"[\s\"'\\;]", argument):
        return argument
    return '"' + argument.replace("\\", "\\\\").replace('"', '\\"') + '"'


def fill(template: str, values: dict[str, str]) -> str:
    with open(os.path.join(SERVICE, template)) as file:
        text = file.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    left = re.search(r"@[A-Z_]+@", text)
    if left:
        fail(f"system package: {template} has no value for {left.group(0)}")
    return text


def write(path: str, text: str, mode: int) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def normalise(root: str, epoch: int) -> None:
    """Modes of a package's kind whatever the umask, and every time the build's."""
    for directory, names, files in os.walk(root):
        for entry in files:
            path = os.path.join(directory, entry)
            status = os.lstat(path)
            if stat.S_ISREG(status.st_mode):
                os.chmod(path, 0o755 if status.st_mode & 0o111 else 0o644)
            os.utime(path, (epoch, epoch), follow_symlinks=False)
        for entry in names:
            path = os.path.join(directory, entry)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
            os.utime(path, (epoch, epoch), follow_symlinks=False)
    os.chmod(root, 0o755)
    os.utime(root, (epoch, epoch))


def stage(options: command_line.SystemPackage, values: dict[str, str], root: str) -> None:
    """The installed tree: what both package managers put on the machine."""
    name = options.name
    release = os.path.join(root, "opt", name, "releases", options.app_version)
    os.makedirs(os.path.dirname(release))
    shutil.copytree(options.package_dir, release, symlinks=True)
    write(os.path.join(root, "opt", name, "bin", f"{name}-release"), fill("release.in", values), 0o755)
    write(os.path.join(root, UNIT_DIRECTORY, f"{name}.service"), fill("unit.service.in", values), 0o644)
    write(os.path.join(root, UNIT_DIRECTORY, f"{name}.socket"), fill("unit.socket.in", values), 0o644)
    write(os.path.join(root, "etc", "default", name), fill("default.in", values), 0o644)


def build_deb(options: command_line.SystemPackage, values: dict[str, str], work: str, epoch: int, output: str) -> None:
    root = os.path.join(work, "root")
    stage(options, values, root)
    control = os.path.join(root, "DEBIAN")
    size = sum(os.lstat(os.path.join(d, f)).st_size for d, _, fs in os.walk(root) for f in fs) // 1024
    write(os.path.join(control, "control"), "".join((
        f"Package: {options.name}\n",
        f"Version: {options.app_version}\n",
        f"Architecture: {options.architecture}\n",
        "Maintainer: the service's builder <root@localhost>\n",
        f"Installed-Size: {size}\n",
        "Section: net\n",
        "Priority: optional\n",
        f"Description: {options.title} {options.app_version}, self-contained, as a systemd service\n",
        f" The service runs the release that /opt/{options.name}/current names; {options.name}-release in\n",
        f" /opt/{options.name}/bin switches between releases and rolls back.\n",
    )), 0o644)
    write(os.path.join(control, "conffiles"), f"/etc/default/{options.name}\n", 0o644)
    for script in ("postinst", "prerm", "postrm"):
        write(os.path.join(control, script), fill(f"{script}.in", values), 0o755)
    normalise(root, epoch)
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    done = subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, output],
                          capture_output=True, env=environment)
    if done.returncode != 0:
        fail(f"dpkg-deb failed with status {done.returncode}: {done.stderr.decode(errors='replace').strip()}")


def build_rpm(options: command_line.SystemPackage, values: dict[str, str], work: str, epoch: int, output: str) -> None:
    root = os.path.join(work, "root")
    stage(options, values, root)
    normalise(root, epoch)
    name = options.name

    def scriptlet(template: str) -> str:
        # rpm runs a scriptlet as sh with the count of versions left as $1.
        return fill(template, values).split("\n", 1)[1]

    recipe = "\n".join((
        f"Name: {name}",
        f"Version: {options.app_version}",
        "Release: 1",
        f"Summary: {options.title} {options.app_version}, self-contained, as a systemd service",
        "License: " + options.license,
        "AutoReqProv: no",
        "",
        "%description",
        f"The service runs the release that /opt/{name}/current names; {name}-release in",
        f"/opt/{name}/bin switches between releases and rolls back.",
        "",
        "%install",
        f"cp -a {shlex.quote(root + '/.')} \"%{{buildroot}}/\"",
        "",
        "%post", scriptlet("postinst.in"),
        "%preun", scriptlet("prerm.in"),
        "%postun", scriptlet("postrm.in"),
        "%files",
        "%defattr(-,root,root,-)",
        f"%dir /opt/{name}",
        f"%dir /opt/{name}/releases",
        f"/opt/{name}/releases/{options.app_version}",
        f"/opt/{name}/bin",
        f"/{UNIT_DIRECTORY}/{name}.service",
        f"/{UNIT_DIRECTORY}/{name}.socket",
        f"%config(noreplace) /etc/default/{name}",
        "",
    ))
    recipe_file = os.path.join(work, f"{name}.rpm-recipe")
    with open(recipe_file, "w") as file:
        file.write(recipe)
    top = os.path.join(work, "rpm")
    defines = {
        "_topdir": top,
        "_buildhost": "localhost",
        # The same bytes from the same inputs: the build's time everywhere, no build ids, no
        # compression by the machine's defaults, nothing rewritten after %install.
        "use_source_date_epoch_as_buildtime": "1",
        "clamp_mtime_to_source_date_epoch": "1",
        "_build_id_links": "none",
        "_binary_payload": "w9.gzdio",
        "_source_payload": "w9.gzdio",
        "debug_package": "%{nil}",
        "__os_install_post": "%{nil}",
        "_unpackaged_files_terminate_build": "1",
    }
    command = ["rpmbuild", "-bb", "--target", RPM_ARCHITECTURE[options.architecture]]
    for key, value in defines.items():
        command += ["--define", f"{key} {value}"]
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), HOME=work)
    done = subprocess.run(command + [recipe_file], capture_output=True, env=environment)
    if done.returncode != 0:
        last = done.stderr.decode(errors="replace").strip().splitlines()[-3:]
        fail(f"rpmbuild failed with status {done.returncode}: {' / '.join(last)}")
    made = os.path.join(top, "RPMS", RPM_ARCHITECTURE[options.architecture],
                        file_name("rpm", name, options.app_version, options.architecture))
    shutil.move(made, output)


def command(options: command_line.SystemPackage) -> None:
    if not NAME.fullmatch(options.name):
        fail(f"system package: {options.name} is no package name for dpkg and rpm (lower case letters, digits, + . -)")
    if not VERSION.fullmatch(options.app_version):
        fail(f"system package: {options.app_version} is no version for dpkg and rpm (a digit first, no -)")
    if not 0 < options.port < 65536:
        fail(f"system package: {options.port} is no TCP port")
    if options.architecture not in RPM_ARCHITECTURE:
        fail(f"system package: {options.architecture} is none of {', '.join(sorted(RPM_ARCHITECTURE))}")
    if not os.path.isdir(options.package_dir):
        fail(f"system package: no package at {options.package_dir}")
    epoch = identity.epoch_of(options.epoch_file)
    words = options.argument or list(DEFAULT_COMMAND)
    values = {
        "NAME": options.name, "VERSION": options.app_version, "TITLE": options.title,
        "LAUNCHER": options.contract.launcher_name, "INTERPRETER": options.contract.interpreter_path,
        "PORT": str(options.port), "HEALTH_PATH": options.health_path,
        "COMMAND": " ".join(unit_word(word) for word in words),
    }
    final = os.path.abspath(options.output)
    # rpmbuild's own scripts do not quote every path: the work is done under the temporary
    # directory, whose name holds nothing a shell reads, and the file then copied beside the
    # output and renamed into place.
    with tempfile.TemporaryDirectory(prefix=f"movra-{options.format}-") as work:
        made = os.path.join(work, os.path.basename(final))
        (build_deb if options.format == "deb" else build_rpm)(options, values, work, epoch, made)
        partial = final + ".partial"
        shutil.copyfile(made, partial)
        os.chmod(partial, 0o644)
        os.replace(partial, final)
    print(f"{options.format}: {final}")

