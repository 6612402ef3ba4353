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
from provenance import APPLICATION, PROJECT, Provenance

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
    staging tree came from, and the runtime as it is staged there."""

    options: command_line.Build
    inputs: Inputs
    provenance: Provenance
    staging: str  # the package's tree until it is complete
    package_dir: str
    inputs_dir: str
    epoch: int
    licence: str  # the service's, checked
    runtime: runtime.StagedRuntime

    @property
    def layout(self) -> Layout:
        return self.options.layout

    @property
    def lock(self) -> debian_inputs.Lock:
        return self.inputs.runtime.lock

    @property
    def system(self) -> debian_inputs.System:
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
    tools: debian_inputs.Lock | None  # the toolchain that made the project's programs
    tools_declared: licences.Declared

    @property
    def build_tools(self) -> list[debian_inputs.Record]:
        return self.tools.records if self.tools else []


def build(options: command_line.Build, inputs_dir: str) -> None:
    """One pass, its stages in this order: every input fetched, the dependencies checked, then
    the runtime, the venvs' parts, the application and its dependencies staged, the runtime
    sealed, the licences copied, bytecode compiled, the SBOM and the tarball written, and last
    the summary."""
    licence = identity.checked_licence(options.app_license)
    with open(options.epoch_file) as file:
        epoch = int(file.read())
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)

    inputs = fetch_stage(options)
    wanted = dependencies_stage(options, inputs)
    current = runtime_stage(options, inputs, staging, package_dir, inputs_dir, epoch, licence)
    left_out_parts = venvs_stage(current)
    selection = application_stage(current, wanted)
    host_paths = seal_stage(current, wanted)
    declared = licences_stage(current, wanted)
    bytecode_stage(current)
    shipped = sbom_stage(current, wanted, declared)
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
                  epoch: int, licence: str) -> Build:
    """The project's programs and the runtime, staged: from here on the build has its tree."""
    layout = options.layout
    provenance = Provenance()
    provenance.copy(options.launcher, os.path.join(staging, layout.launcher_name), PROJECT)
    provenance.copy(options.init, os.path.join(staging, layout.init_path), PROJECT)
    entry = os.path.join(staging, layout.interpreter_path)
    provenance.copy(options.runtime_entry, entry, PROJECT)
    lock, system = inputs.runtime.lock, inputs.runtime.system
    # Kept beside the package for the next build, by everything that decides its bytes.
    staged = kept_runtime.copy_runtime(package_dir + ".runtime", lock, system, provenance,
                                       os.path.dirname(os.path.dirname(entry)), staging, layout, options.patchelf)
    return Build(options=options, inputs=inputs, provenance=provenance, staging=staging, package_dir=package_dir,
                 inputs_dir=inputs_dir, epoch=epoch, licence=licence, runtime=staged)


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
    selection = stage_application(current.options, current.layout, current.staging,
                                  current.staged(current.layout.server_script_path), current.provenance)
    site_packages.install_dependencies(wanted.wheels, wanted.debian, current.system, current.runtime,
                                       current.staging, current.provenance)
    current.provenance.copy(os.path.join(SHIPPED, VERIFIER), current.staged(VERIFIER), PROJECT)
    return selection


def stage_application(options: command_line.Build, layout: Layout, staging: str, script: str,
                      provenance: Provenance) -> app_files.Selection:
    """The application's directory as app_files.py selects it, or the server script alone."""
    if options.app_dir:
        if not os.path.isdir(options.app_dir):
            fail(f"{APP_VARIABLE} names {options.app_dir}, which is no directory")
        selection = app_files.select(options.app_dir)
        app_files.copy(selection, os.path.join(staging, layout.app))
        if not os.path.isfile(script):
            fail(f"{APP_VARIABLE} names {options.app_dir}, which holds no "
                 f"{os.path.relpath(layout.server_script_path, layout.app)} that goes in, the script that the package runs")
        return selection
    assert options.server_script is not None  # argparse requires one of the two
    provenance.copy(options.server_script, script, PROJECT)
    return app_files.Selection()


def seal_stage(current: Build, wanted: Dependencies) -> seal.Report:
    """The libraries that shipped code loads by name, which no object needs, then the runtime
    sealed against the host's code (seal.py); a file that it rewrites is the project's from then
    on."""
    system, provenance, staged = current.system, current.provenance, current.runtime
    named = named_libraries.carry(system, current.lock, current.inputs.cache, [source.label for source in wanted.debian],
                                  staged, [os.path.join(current.runtime_dir, site_packages.dependencies.SITE),
                                           current.staged(current.layout.app)], current.staging, provenance)
    for path in named.project_files:
        provenance.record(path, PROJECT)

    def names(directory: str) -> list[str]:
        return [name for name in system.under(directory) if system.resolve(name) == name]

    layout = staged.layout
    report, rewritten = seal.seal(seal.RuntimeToSeal(
        tree=current.staging, directory=staged.directory,
        loader=os.path.join(staged.directory, layout.runtime_loader), multiarch=staged.multiarch,
        site=os.path.join(staged.directory, site_packages.dependencies.SITE),
        static_programs=frozenset({current.staged(layout.interpreter_path)}),
        gconv_variable=layout.runtime_gconv_variable,
        c_library_gconv_variable=layout.c_library_gconv_variable, c_library_name=layout.c_library_name,
        gconv=os.path.join(staged.directory, layout.runtime_gconv_directory), names=names,
        copy=runtime.copier(system, provenance),
        set_runpath=staged.set_runpath), named.rewritten)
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
    tools = debian_inputs.read_lock(options.build_tools) if options.build_tools else None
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
    compiler_identity = debian_inputs.sha256_of(os.path.join(compiler_runtime, layout.runtime_interpreter)).encode()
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
    """The packages that gave the package's files, and the toolchain's that made its programs."""

    packages: list[components.Component]
    build_tools: list[components.Component]


def sbom_stage(current: Build, wanted: Dependencies, declared: Licences) -> Shipped:
    """The SBOM: it describes every other file of the package and goes inside and beside the
    tarball."""
    layout, lock, cache, options = current.layout, current.lock, current.inputs.cache, current.options
    staging = current.staging
    project_made = [os.path.relpath(os.path.join(current.runtime_dir, layout.runtime_c_library_need), staging)]
    project_made += zone_data.project_made(current.stdlib, staging)
    project_made += [layout.app]
    attributed = current.provenance.attribute(staging, project_made)
    # The application's files (the demo's script too) are the service's package; the launcher and
    # the rest of the project's files a package of their own, which the service's contains.
    attributed.update({relative: APPLICATION for relative in attributed if relative.startswith(layout.app + "/")})
    # Each Debian package's URL names its release and its source package, read from its .deb.
    gave = set(attributed.values())
    tools = declared.tools
    purls = {record: debian_inputs.purl(record, release, cache.source_of(record))
             for release, records in ((lock.release, [r for r in lock.records if r.name in gave]),
                                      (tools.release if tools else "", declared.build_tools))
             for record in records}
    service = components.Service(options.name, options.app_version, current.licence, layout.launcher_name,
                                 options.launcher_version)
    shipped = Shipped(components.shipped(attributed, lock.records, declared.shipped, wanted.wheels, purls, service),
                      components.build_tools(declared.build_tools, declared.tools_declared, purls))
    sbom = current.staged(SBOM)
    spdx.write_sbom(staging, sbom, shipped.packages, shipped.build_tools,
                    [layout.launcher_name, layout.init_path, layout.interpreter_path], service, options.platform,
                    current.epoch)
    if options.trust_store:
        # The image's trust store, beside the tarball and named in the SBOM.
        record, store_licence, bundle_digest = trust_store.write(current.system, lock, options.lock,
                                                                 options.trust_store + ".partial", current.epoch)
        store_purl = debian_inputs.purl(record, lock.release, cache.source_of(record))
        trust_store.add_to_sbom(sbom, trust_store.component(record, store_purl, store_licence, bundle_digest))
    os.chmod(sbom, 0o644)
    return shipped


def tarball_stage(current: Build, host_paths: seal.Report) -> None:
    """Everything is written beside before anything is replaced; then the package directory, the
    tarball, its digest and the SBOM are replaced one after the other."""
    options, layout, epoch, package_dir = current.options, current.layout, current.epoch, current.package_dir
    compressor = compression.Compressor(options.tarball + ".pieces", epoch, options.jobs)
    tarball.write_tarball(current.staging, os.path.basename(package_dir), options.tarball + ".partial", epoch,
                          layers.of_paths(layout.interpreter_path, layout.server_script_path), compressor)
    digest = debian_inputs.sha256_of(options.tarball + ".partial")
    if os.path.exists(package_dir):
        shutil.rmtree(package_dir)
    os.replace(current.staging, package_dir)
    os.replace(options.tarball + ".partial", options.tarball)
    kept_runtime.take_next(package_dir + ".runtime")
    if options.trust_store:
        os.replace(options.trust_store + ".partial", options.trust_store)
    compressor.close()
    atomic.replace_with(options.tarball + ".sha256", f"{digest}  {os.path.basename(options.tarball)}\n".encode())
    with open(os.path.join(package_dir, SBOM), "rb") as file:
        atomic.replace_with(options.sbom, file.read())
    atomic.replace_with(host_paths_file(options.sbom), "".join(line + "\n" for line in host_paths.lines()).encode())


def summary_stage(current: Build, wanted: Dependencies, shipped: Shipped, selection: app_files.Selection,
                  left_out_parts: dict[str, tuple[int, str]]) -> None:
    """What went in, told and written beside the tarball."""
    options, layout, lock, package_dir = current.options, current.layout, current.lock, current.package_dir
    runtime_rel = os.path.relpath(current.runtime_dir, current.staging)
    version_dir = os.path.join(runtime_rel, "lib", f"python{lock.python_version}")
    parts = [(layout.launcher_name, "the launcher"),
             (layout.init_path, "the init"),
             (os.path.join(runtime_rel, "bin"), "the runtime's entry program"),
             (os.path.join(runtime_rel, os.path.dirname(layout.runtime_interpreter)), "the interpreter"),
             (os.path.join(version_dir, "tzdata"), "zone data"),
             (os.path.join(runtime_rel, site_packages.dependencies.SITE), "the dependencies"),
             (version_dir, "the standard library"),
             (os.path.join(runtime_rel, "libc"), "the C library family"),
             (os.path.join(runtime_rel, "share"), "the wheels for venvs"),
             (os.path.join(runtime_rel, "lib"), "the shared libraries"),
             (layout.app, "the application"),
             (licences.LICENSES, "licences")]
    summary.write_summary(package_dir, summary_file(options.tarball), shipped.packages, shipped.build_tools,
                          wanted.wheels, wanted.debian, parts, options.tarball, service_lines(current, selection),
                          left_out_parts)
    print(f"package: {package_dir} (CPython {lock.python_version} of {lock.release} {lock.architecture}; "
          f"copied libraries: {' '.join(sorted(current.runtime.copied))})")


def service_lines(current: Build, selection: app_files.Selection) -> list[str]:
    """The summary's lines of the service: its identity and what of its directory was left out."""
    options = current.options
    revision = identity.revision_of(options.revision_file) if options.revision_file else ""
    lines = [f"Service: {options.name} {options.app_version}, licence {current.licence}, "
             f"revision {revision or 'unknown'}"]
    if options.app_dir:
        lines.append(f"Left out of {options.app_dir}:")
        lines += [f"  {relative}  ({reason})" for relative, reason in selection.left_out.items()]
        if not selection.left_out:
            lines.append("  nothing")
    return lines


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
