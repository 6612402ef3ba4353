"""The build's one pass: its stages in the order they run, each a function over the build's
context that hands the work to the module of its concern (inputs, dependencies, runtime,
application, seal, licences, bytecode, SBOM, tarball, summary). Run by package.py once the
builder's libraries are on the path."""

from __future__ import annotations

import dataclasses
import os
import shutil

import app_files
import atomic
import build_variables
import bytecode
import command_line
import components
import compression
import debian_inputs
import debian_lock
import debian_system
import dependencies
import identity
import kept_runtime
import layers
import licences
import named_libraries
import python_host_paths
import runtime
import seal
import site_packages
import spdx
import summary
import tarball
import trust_store
import venvs
import zone_data
from dependencies import wheel_key
from errors import fail
from inputs import Inputs, fetch_inputs
from layout import Layout
from provenance import PROJECT, Provenance

# In the package: the SBOM, and the program that checks an installed package against it, run by
# the package's interpreter.
SBOM = "sbom.spdx.json"
VERIFIER = "verify-package.py"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shipped")
# The cache variable that names the application's directory (--app-dir).
APP_VARIABLE = "MOVRA_PACKAGE_APP_DIR"
# The cache variable that leaves pip's and setuptools' wheels out (--no-venv-wheels).
VENV_WHEELS_VARIABLE = "MOVRA_PACKAGE_VENV_WHEELS"


@dataclasses.dataclass(frozen=True)
class Build:
    """One build, handed from stage to stage: its options, its inputs, where each file of the
    staging tree came from, the time of every file, the service's licence and revision, each read
    once, and the runtime as it is staged there."""

    options: command_line.Build
    inputs: Inputs
    provenance: Provenance
    staging: str  # the package's tree until it is complete
    package_dir: str
    inputs_dir: str
    epoch: int
    licence: str  # the service's, checked
    revision: str  # the service's sources', empty where none is known
    runtime: runtime.StagedRuntime

    @property
    def layout(self) -> Layout:
        return self.options.layout

    @property
    def lock(self) -> debian_lock.Lock:
        return self.inputs.runtime.lock

    @property
    def system(self) -> debian_system.System:
        return self.inputs.runtime.system

    @property
    def runtime_dir(self) -> str:
        return self.runtime.directory

    @property
    def stdlib(self) -> str:
        return os.path.join(self.runtime_dir, "lib", f"python{self.lock.python_version}")

    def staged(self, relative: str) -> str:
        """A path of the package, in the staging tree."""
        return os.path.join(self.staging, relative)


@dataclasses.dataclass(frozen=True)
class Dependencies:
    """The application's dependencies, checked against the runtime before anything is staged."""

    wheels: list[dependencies.Source]
    debian: list[dependencies.Source]


@dataclasses.dataclass(frozen=True)
class Licences:
    """What the shipped packages and the toolchain's declare."""

    shipped: licences.Declared
    tools: debian_lock.Lock | None  # the toolchain that made the project's programs
    tools_declared: licences.Declared

    @property
    def build_tools(self) -> list[debian_lock.Record]:
        return self.tools.records if self.tools else []


def build(options: command_line.Build, inputs_dir: str) -> None:
    """One pass, its stages in this order: every input fetched, the dependencies checked, then
    the runtime, the venvs' parts, the application and its dependencies staged, the runtime
    sealed, the licences copied, bytecode compiled, the packages' records made, the trust store,
    the SBOM and the tarball written, and last the summary."""
    licence = identity.checked_licence(options.app_license)
    epoch = identity.epoch_of(options.epoch_file)
    revision = identity.revision_of(options.revision_file) if options.revision_file else ""
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    atomic.remove_discarded(package_dir)

    inputs = fetch_stage(options)
    wanted = dependencies_stage(options, inputs)
    current = runtime_stage(options, inputs, staging, package_dir, inputs_dir, epoch, licence, revision)
    left_out_parts = venvs_stage(current)
    selection = application_stage(current, wanted)
    host_paths = seal_stage(current, wanted)
    declared = licences_stage(current, wanted)
    bytecode_stage(current)
    shipped = components_stage(current, wanted, declared)
    store = trust_store_stage(current)
    sbom_stage(current, shipped, store)
    tarball_stage(current, host_paths)
    summary_stage(current, wanted, shipped, selection, left_out_parts)


def fetch_stage(options: command_line.Build) -> Inputs:
    """Every input, from a lock of the build's release."""
    if options.release and options.architecture:
        debian_inputs.check_release(options.lock, options.release, options.architecture)
    inputs = fetch_inputs(options.cache, options.lock, options.compiler_lock, options.strict_lock)
    if options.trust_store:
        trust_store.record_of(inputs.runtime.lock, options.lock)
    return inputs


def dependencies_stage(options: command_line.Build, inputs: Inputs) -> Dependencies:
    """The dependencies, checked before anything is staged."""
    lock, system = inputs.runtime.lock, inputs.runtime.system
    wheels, debian = site_packages.read_dependencies(options.wheel_dir, list(options.debian_package), options.lock,
                                                     lock, system, options.strict_licences, options.requirements)
    debian_inputs.check_roots(options.lock, lock, list(options.debian_package), {source.label for source in debian},
                              options.strict_lock)
    return Dependencies(wheels, debian)


def runtime_stage(options: command_line.Build, inputs: Inputs, staging: str, package_dir: str, inputs_dir: str,
                  epoch: int, licence: str, revision: str) -> Build:
    """The project's programs and the runtime, staged: from here on the build has its tree, and
    its context."""
    layout, provenance = options.layout, Provenance()
    provenance.copy(options.launcher, os.path.join(staging, layout.launcher_name), PROJECT)
    provenance.copy(options.init, os.path.join(staging, layout.init_path), PROJECT)
    entry = os.path.join(staging, layout.interpreter_path)
    provenance.copy(options.runtime_entry, entry, PROJECT)
    # Kept beside the package for the next build, by everything that decides its bytes.
    staged = kept_runtime.copy_runtime(package_dir + ".runtime", inputs.runtime.lock, inputs.runtime.system,
                                       provenance, os.path.dirname(os.path.dirname(entry)), staging, layout,
                                       options.patchelf)
    return Build(options, inputs, provenance, staging, package_dir, inputs_dir, epoch, licence, revision, staged)


def venvs_stage(current: Build) -> dict[str, tuple[int, str]]:
    """What venvs of the package need; returns the parts left out, with the bytes that saved and
    the cache variable that left them out."""
    system, provenance = current.system, current.provenance
    wheels_of_venvs = [name for name in system.under(venvs.DEBIAN_WHEELS) if system.resolve(name) == name]
    left_out_parts = {}
    if current.options.no_venv_wheels and wheels_of_venvs:
        left_out_parts["the wheels for venvs"] = (
            sum(venvs.placed_size(system.source_of(name)) for name in wheels_of_venvs), VENV_WHEELS_VARIABLE)
        wheels_of_venvs = []
    for path in venvs.set_up(current.stdlib, current.runtime_dir, wheels_of_venvs,
                             runtime.copier(system, provenance)):
        provenance.record(path, PROJECT)
    for path in venvs.refuse_extension_builds(current.runtime_dir, current.lock.python_version):
        provenance.record(path, PROJECT)
    return left_out_parts


def application_stage(current: Build, wanted: Dependencies) -> app_files.Selection:
    """The application, its dependencies and the package's verifier."""
    options, layout = current.options, current.layout
    selection = stage_application(options.app_dir, options.server_script, current.staged(layout.app),
                                  current.staged(layout.server_script_path), current.provenance)
    site_packages.install_dependencies(wanted.wheels, wanted.debian, current.system, current.runtime,
                                       current.staging, current.provenance)
    current.provenance.copy(os.path.join(SHIPPED, VERIFIER), current.staged(VERIFIER), PROJECT)
    return selection


def stage_application(app_dir: str | None, server_script: str | None, app: str, script: str,
                      provenance: Provenance) -> app_files.Selection:
    """The application's directory as app_files.py selects it, copied to `app`, or the server
    script alone, copied to `script`."""
    if app_dir:
        if not os.path.isdir(app_dir):
            fail(f"{APP_VARIABLE} names {app_dir}, which is no directory")
        selection = app_files.select(app_dir)
        app_files.copy(selection, app)
        if not os.path.isfile(script):
            fail(f"{APP_VARIABLE} names {app_dir}, which holds no {os.path.relpath(script, app)} that goes in, "
                 f"the script that the package runs")
        return selection
    assert server_script is not None  # argparse requires one of the two
    provenance.copy(server_script, script, PROJECT)
    return app_files.Selection()


def seal_stage(current: Build, wanted: Dependencies) -> seal.Report:
    """The libraries that shipped code loads by name, which no object needs, then the runtime
    sealed against the host's code (seal.py); a file that it rewrites is the project's from then
    on."""
    provenance, staged = current.provenance, current.runtime
    site = os.path.join(current.runtime_dir, site_packages.dependencies.SITE)
    named = named_libraries.carry(current.system, current.lock, current.inputs.cache,
                                  [source.label for source in wanted.debian], staged,
                                  [site, current.staged(current.layout.app)], current.staging, provenance)
    for path in named.project_files:
        provenance.record(path, PROJECT)
    report, rewritten = seal.seal(staged.to_seal(current.staging, site,
                                                 frozenset({current.staged(current.layout.interpreter_path)})),
                                  named.rewritten)
    for path in rewritten:
        provenance.record(path, PROJECT)
    for path in build_variables.place_build_variables(current.stdlib, staged.multiarch, current.lock.python_version):
        provenance.record(path, PROJECT)
    sources, rewritten_sources = python_host_paths.seal_sources(current.staging)
    report.paths += sources
    for path in rewritten_sources:
        provenance.record(path, PROJECT)
    current.inputs.runtime.scripts.check_shipped(provenance.packages() - {PROJECT})
    staged.write_need()
    return report


def licences_stage(current: Build, wanted: Dependencies) -> Licences:
    """The copyright file of each Debian package that gave a file, each wheel's licence files,
    and what the toolchain's packages declare."""
    options = current.options
    packages = current.provenance.packages() - {PROJECT} - {wheel_key(wheel) for wheel in wanted.wheels}
    declared = licences.copy_licences(current.system, current.staging, packages, options.license, wanted.wheels,
                                      current.provenance)
    tools = debian_lock.read_lock(options.build_tools) if options.build_tools else None
    tools_declared = licences.build_tool_licences(current.inputs.cache, tools.records if tools else [])
    return Licences(declared, tools, tools_declared)


def bytecode_stage(current: Build) -> None:
    """Bytecode, from a CPython of the same version that runs here: the staged runtime itself, or,
    for another architecture, one staged from the same release's packages for this machine; then
    every file's mode."""
    layout, compiler_inputs = current.layout, current.inputs.compiler
    compiler_runtime = current.runtime_dir
    if compiler_inputs is not None:
        compiler_runtime = os.path.join(current.inputs_dir, "compiler-runtime")
        # Its files go nowhere into the package, so their provenance is its own.
        runtime.copy_runtime(compiler_inputs.system, Provenance(), compiler_runtime, layout,
                             compiler_inputs.lock.python_version, current.options.patchelf)
    # The server script runs as __main__, which is never loaded from bytecode.
    # Kept beside the package for the next build, by the compiler's own bytes.
    compiler_identity = debian_lock.sha256_of(os.path.join(compiler_runtime, layout.runtime_interpreter)).encode()
    with bytecode.runtime_command(compiler_runtime, layout) as compiler:
        bytecode.compile_bytecode(current.staging, {current.staged(layout.server_script_path),
                                                    current.staged(VERIFIER)},
                                  compiler, current.options.jobs, current.package_dir + ".bytecode", compiler_identity)
    executables = {current.staged(layout.launcher_name), current.staged(layout.init_path),
                   current.staged(layout.interpreter_path), os.path.join(current.runtime_dir, layout.runtime_interpreter),
                   os.path.join(current.runtime_dir, layout.runtime_loader)}
    tarball.normalise_modes(current.staging, executables)


@dataclasses.dataclass(frozen=True)
class Shipped:
    """The packages that gave the package's files, the toolchain's that made its programs, and the
    service's identity that names the first two."""

    packages: list[components.Component]
    build_tools: list[components.Component]
    service: components.Service


def components_stage(current: Build, wanted: Dependencies, declared: Licences) -> Shipped:
    """Each package that gave a file of the tree, and each of the toolchain's, as one record."""
    layout, lock, cache, options = current.layout, current.lock, current.inputs.cache, current.options
    project_made = [os.path.relpath(os.path.join(current.runtime_dir, layout.runtime_c_library_need), current.staging)]
    project_made += zone_data.project_made(current.stdlib, current.staging)
    # The application's files are the service's package; the launcher and the rest of the
    # project's files a package of their own, which the service's contains.
    attributed = current.provenance.attribute(current.staging, project_made, layout.app)
    # Each Debian package's URL names its release and its source package, read from its .deb.
    gave = set(attributed.values())
    tools = declared.tools
    purls = {record: debian_lock.purl(record, release, cache.source_of(record))
             for release, records in ((lock.release, [r for r in lock.records if r.name in gave]),
                                      (tools.release if tools else "", declared.build_tools))
             for record in records}
    service = components.Service(options.name, options.app_version, current.licence, layout.launcher_name,
                                 options.launcher_version)
    return Shipped(components.shipped(attributed, lock.records, declared.shipped, wanted.wheels, purls, service),
                   components.build_tools(declared.build_tools, declared.tools_declared, purls), service)


def trust_store_stage(current: Build) -> components.Component | None:
    """The image's trust store, written beside the tarball, as the SBOM names it."""
    if not current.options.trust_store:
        return None
    return trust_store.write_tar(current.system, current.lock, current.options.lock, current.inputs.cache,
                                 current.options.trust_store + ".partial", current.epoch)


def sbom_stage(current: Build, shipped: Shipped, store: components.Component | None) -> None:
    """The SBOM: it describes every other file of the package and goes inside and beside the
    tarball."""
    layout, sbom = current.layout, current.staged(SBOM)
    spdx.write_sbom(current.staging, sbom, shipped.packages, shipped.build_tools,
                    [layout.launcher_name, layout.init_path, layout.interpreter_path], store, shipped.service,
                    current.options.platform, current.epoch)
    os.chmod(sbom, 0o644)


def tarball_stage(current: Build, host_paths: seal.Report) -> None:
    """Everything is written beside before anything is replaced; then the package directory, the
    tarball, its digest and the SBOM are replaced one after the other."""
    options, layout, epoch, package_dir = current.options, current.layout, current.epoch, current.package_dir
    host_paths_target = host_paths_file(options.sbom)
    compressor = compression.Compressor(options.tarball + ".pieces", epoch, options.jobs)
    tarball.write_tarball(current.staging, os.path.basename(package_dir), options.tarball + ".partial", epoch,
                          layers.of_paths(layout.interpreter_path, layout.server_script_path), compressor)
    digest = debian_lock.sha256_of(options.tarball + ".partial")
    atomic.replace_tree(current.staging, package_dir)
    os.replace(options.tarball + ".partial", options.tarball)
    kept_runtime.take_next(package_dir + ".runtime")
    if options.trust_store:
        os.replace(options.trust_store + ".partial", options.trust_store)
    compressor.close()
    atomic.replace_with(options.tarball + ".sha256", f"{digest}  {os.path.basename(options.tarball)}\n".encode())
    with open(os.path.join(package_dir, SBOM), "rb") as file:
        atomic.replace_with(options.sbom, file.read())
    atomic.replace_with(host_paths_target, "".join(line + "\n" for line in host_paths.lines()).encode())


def summary_stage(current: Build, wanted: Dependencies, shipped: Shipped, selection: app_files.Selection,
                  left_out_parts: dict[str, tuple[int, str]]) -> None:
    """What went in, told and written beside the tarball."""
    options, lock, package_dir = current.options, current.lock, current.package_dir
    parts = summary.parts_of(current.layout, os.path.relpath(current.runtime_dir, current.staging),
                             lock.python_version)
    summary.write_summary(package_dir, summary_file(options.tarball), shipped.packages, shipped.build_tools,
                          wanted.wheels, wanted.debian, parts, options.tarball,
                          summary.service_lines(shipped.service, current.revision, options.app_dir, selection.left_out),
                          left_out_parts)
    print(f"package: {package_dir} (CPython {lock.python_version} of {lock.release} {lock.architecture}; "
          f"copied libraries: {' '.join(sorted(current.runtime.copied))})")


def summary_file(tarball_path: str) -> str:
    """Beside the tarball: what went into it."""
    return tarball_path.removesuffix(".gz").removesuffix(".tar") + ".summary"


def host_paths_file(sbom: str) -> str:
    """Beside the SBOM: every host path that the package's objects and Python source hold, with
    its treatment."""
    return sbom.removesuffix(".spdx.json") + ".host-paths"


def command_build(options: command_line.Build) -> None:
    # What this build stages for itself alone (the compiler's runtime of another architecture) goes
    # beside the package, for this build only.
    inputs_dir = os.path.abspath(options.package_dir) + ".inputs"
    shutil.rmtree(inputs_dir, ignore_errors=True)
    try:
        build(options, inputs_dir)
    finally:
        # Whatever happened, nothing half-built is left: the staging tree goes too, and the
        # package of an earlier build stays as it was.
        shutil.rmtree(inputs_dir, ignore_errors=True)
        shutil.rmtree(os.path.abspath(options.package_dir) + ".partial", ignore_errors=True)
        shutil.rmtree(os.path.abspath(options.package_dir) + ".runtime" + kept_runtime.NEXT, ignore_errors=True)
        partials = [options.tarball + ".partial", options.tarball + ".sha256.partial", options.sbom + ".partial"]
        if options.trust_store:
            partials.append(options.trust_store + ".partial")
        for partial in partials:
            if os.path.exists(partial):
                os.unlink(partial)
