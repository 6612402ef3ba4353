"""The build's one pass: its stages in the order they run, each a module of one concern
(inputs, dependencies, runtime, application, seal, licences, bytecode, SBOM, tarball, summary).
Run by package.py once the builder's libraries are on the path."""

from __future__ import annotations

import argparse
import logging
import os
import shutil

import app_files
import build_variables
import bytecode
import compression
import debian_inputs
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
from inputs import fetch_inputs
from layout import Layout
from provenance import APPLICATION, PROJECT, Provenance

log = logging.getLogger("package.py")

# In the package: the SBOM, and the program that checks an installed package against it, run by
# the package's interpreter.
SBOM = "sbom.spdx.json"
VERIFIER = "verify-package.py"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shipped")
# The cache variable that names the application's directory (--app-dir).
APP_VARIABLE = "MOVRA_PACKAGE_APP_DIR"
# The cache variable that leaves pip's and setuptools' wheels out (--no-venv-wheels).
VENV_WHEELS_VARIABLE = "MOVRA_PACKAGE_VENV_WHEELS"


def build(options: argparse.Namespace, inputs_dir: str) -> None:
    """One pass, its stages in this order: every input fetched, the dependencies checked, then
    the runtime, the application and its dependencies staged, the runtime sealed, bytecode
    compiled, the licences and the SBOM written, and last the tarball."""
    layout = layout_of(options)
    licence = identity.checked_licence(options.app_license)
    with open(options.epoch_file) as file:
        epoch = int(file.read())
    package_dir = os.path.abspath(options.package_dir)
    staging = package_dir + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    provenance = Provenance()

    # inputs, from a lock of the build's release
    if options.release:
        debian_inputs.check_release(options.lock, options.release, options.architecture)
    inputs = fetch_inputs(options.cache, options.lock, options.compiler_lock, options.strict_lock)
    lock, system = inputs.runtime.lock, inputs.runtime.system
    if options.trust_store:
        trust_store.record_of(lock, options.lock)
    # dependencies, checked before anything is staged
    wheels, debian = site_packages.read_dependencies(options.wheel_dir, options.debian_package, options.lock,
                                                     lock, system, options.strict_licences, options.requirements)
    debian_inputs.check_roots(options.lock, lock, options.debian_package, {source.label for source in debian},
                              options.strict_lock)

    # runtime
    launcher = os.path.join(staging, layout.launcher_name)
    provenance.copy(options.launcher, launcher, PROJECT)
    init = os.path.join(staging, layout.init_path)
    provenance.copy(options.init, init, PROJECT)
    entry = os.path.join(staging, layout.interpreter_path)
    provenance.copy(options.runtime_entry, entry, PROJECT)
    runtime_dir = os.path.dirname(os.path.dirname(entry))
    # Kept beside the package for the next build, by everything that decides its bytes.
    staged = kept_runtime.copy_runtime(package_dir + ".runtime", lock, system, provenance, runtime_dir, staging,
                                       layout, options.patchelf)
    stdlib_copy = os.path.join(runtime_dir, "lib", f"python{lock.python_version}")
    # venvs
    wheels_of_venvs = [name for name in system.under(venvs.DEBIAN_WHEELS) if system.resolve(name) == name]
    left_out_parts = {}
    if options.no_venv_wheels and wheels_of_venvs:
        left_out_parts["the wheels for venvs"] = (
            sum(venvs.placed_size(system.source_of(name)) for name in wheels_of_venvs), VENV_WHEELS_VARIABLE)
        wheels_of_venvs = []
    for path in venvs.set_up(stdlib_copy, runtime_dir, wheels_of_venvs,
                             runtime.copier(system, provenance)):
        provenance.record(path, PROJECT)
    for path in venvs.refuse_extension_builds(runtime_dir, lock.python_version):
        provenance.record(path, PROJECT)
    # application and dependencies
    script = os.path.join(staging, layout.server_script_path)
    selection = stage_application(options, layout, staging, script, provenance)
    site_packages.install_dependencies(wheels, debian, system, staged, staging, provenance)
    verifier = os.path.join(staging, VERIFIER)
    provenance.copy(os.path.join(SHIPPED, VERIFIER), verifier, PROJECT)
    # libraries that shipped code loads by name, which no object needs
    named = named_libraries.carry(system, lock, inputs.cache, [source.label for source in debian], staged,
                                  [os.path.join(runtime_dir, site_packages.dependencies.SITE),
                                   os.path.join(staging, layout.app)], staging, provenance)
    for path in named.project_files:
        provenance.record(path, PROJECT)
    # seal
    host_paths = seal_runtime(system, staged, staging, {entry}, provenance, named.rewritten)
    for path in build_variables.place_build_variables(stdlib_copy, staged.multiarch, lock.python_version):
        provenance.record(path, PROJECT)
    sources, rewritten_sources = python_host_paths.seal_sources(staging)
    host_paths.paths += sources
    for path in rewritten_sources:
        provenance.record(path, PROJECT)
    inputs.runtime.scripts.check_shipped(provenance.packages() - {PROJECT})
    staged.write_need()

    # licences: the copyright file of each Debian package that gave a file, each wheel's licence files
    packages = provenance.packages() - {PROJECT} - {wheel_key(wheel) for wheel in wheels}
    declared = licences.copy_licences(system, staging, packages, options.license, wheels, provenance)
    tools = debian_inputs.read_lock(options.build_tools) if options.build_tools else None
    build_tools = tools.records if tools else []
    tools_declared = licences.build_tool_licences(inputs.cache, build_tools)

    # bytecode, from a CPython of the same version that runs here: the staged runtime itself, or,
    # for another architecture, one staged from the same release's packages for this machine
    compiler_runtime = runtime_dir
    if inputs.compiler is not None:
        compiler_runtime = os.path.join(inputs_dir, "compiler-runtime")
        # Its files go nowhere into the package, so their provenance is its own.
        runtime.copy_runtime(inputs.compiler.system, Provenance(), compiler_runtime, layout,
                             inputs.compiler.lock.python_version, options.patchelf)
    # The server script runs as __main__, which is never loaded from bytecode.
    # Kept beside the package for the next build, by the compiler's own bytes.
    compiler_identity = debian_inputs.sha256_of(os.path.join(compiler_runtime, layout.runtime_interpreter)).encode()
    with bytecode.runtime_command(compiler_runtime, layout) as compiler:
        bytecode.compile_bytecode(staging, {script, verifier}, compiler, options.jobs, package_dir + ".bytecode",
                                  compiler_identity)
    executables = {launcher, init, entry, os.path.join(runtime_dir, layout.runtime_interpreter),
                   os.path.join(runtime_dir, layout.runtime_loader)}
    tarball.normalise_modes(staging, executables)

    # SBOM: it describes every other file of the package and goes inside and beside the tarball
    project_made = [os.path.relpath(os.path.join(runtime_dir, layout.runtime_c_library_need), staging)]
    project_made += zone_data.project_made(stdlib_copy, staging)
    project_made += [layout.app]
    attributed = provenance.attribute(staging, project_made)
    # The application's files (the demo's script too) are the service's package; the launcher and
    # the rest of the project's files a package of their own, which the service's contains.
    attributed.update({relative: APPLICATION for relative in attributed if relative.startswith(layout.app + "/")})
    sbom = os.path.join(staging, SBOM)
    # Each Debian package's URL names its release and its source package, read from its .deb.
    gave = set(attributed.values())
    purls = {record: debian_inputs.purl(record, release, inputs.cache.source_of(record))
             for release, records in ((lock.release, [r for r in lock.records if r.name in gave]),
                                      (tools.release if tools else "", build_tools))
             for record in records}
    spdx.write_sbom(staging, sbom, attributed, {record.name: record for record in lock.records},
                    declared.licences, {wheel_key(wheel): wheel for wheel in wheels}, PROJECT, epoch,
                    options.name, options.app_version, options.platform,
                    build_tools, [layout.launcher_name, layout.init_path, layout.interpreter_path],
                    purls, spdx.Service(APPLICATION, licence, options.launcher_name, options.launcher_version),
                    tools_declared.licences)
    if options.trust_store:
        # The image's trust store, beside the tarball and named in the SBOM.
        record, store_licence, bundle_digest = trust_store.write(system, lock, options.lock, options.trust_store + ".partial",
                                                           epoch)
        store_purl = debian_inputs.purl(record, lock.release, inputs.cache.source_of(record))
        trust_store.add_to_sbom(sbom, record, store_purl, store_licence, bundle_digest)
    os.chmod(sbom, 0o644)

    # tarball: everything is written beside before anything is replaced; then the package
    # directory, the tarball, its digest and the SBOM are replaced one after the other
    compressor = compression.Compressor(options.tarball + ".pieces", epoch, options.jobs)
    tarball.write_tarball(staging, os.path.basename(package_dir), options.tarball + ".partial", epoch,
                          layers.of_paths(layout.interpreter_path, layout.server_script_path), compressor)
    digest = debian_inputs.sha256_of(options.tarball + ".partial")
    if os.path.exists(package_dir):
        shutil.rmtree(package_dir)
    os.replace(staging, package_dir)
    os.replace(options.tarball + ".partial", options.tarball)
    kept_runtime.take_next(package_dir + ".runtime")
    if options.trust_store:
        os.replace(options.trust_store + ".partial", options.trust_store)
    compressor.close()
    tarball.replace_with(options.tarball + ".sha256", f"{digest}  {os.path.basename(options.tarball)}\n".encode())
    with open(os.path.join(package_dir, SBOM), "rb") as file:
        tarball.replace_with(options.sbom, file.read())
    tarball.replace_with(host_paths_file(options.sbom), "".join(line + "\n" for line in host_paths.lines()).encode())

    # summary: what went in, told and written beside the tarball
    version_dir = os.path.join(os.path.relpath(runtime_dir, staging), "lib", f"python{lock.python_version}")
    runtime_rel = os.path.relpath(runtime_dir, staging)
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
    summary.write_summary(package_dir, summary_file(options.tarball), attributed,
                          {record.name: record for record in lock.records}, declared, wheels, debian, parts,
                          options.tarball, service_lines(options, licence, selection), tools_declared,
                          left_out_parts)
    print(f"package: {package_dir} (CPython {lock.python_version} of {lock.release} {lock.architecture}; "
          f"copied libraries: {' '.join(sorted(staged.copied))})")


def layout_of(options: argparse.Namespace) -> Layout:
    return Layout(launcher_name=options.launcher_name, init_path=options.init_path,
                  interpreter_path=options.interpreter_path,
                  server_script_path=options.server_script_path, runtime_interpreter=options.runtime_interpreter,
                  runtime_loader=options.runtime_loader, runtime_c_library_need=options.runtime_c_library_need,
                  runtime_gconv_variable=options.runtime_gconv_variable,
                  c_library_gconv_variable=options.c_library_gconv_variable,
                  runtime_gconv_directory=options.runtime_gconv_directory)


def stage_application(options: argparse.Namespace, layout: Layout, staging: str, script: str,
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
    provenance.copy(options.server_script, script, PROJECT)
    return app_files.Selection()


def service_lines(options: argparse.Namespace, licence: str, selection: app_files.Selection) -> list[str]:
    """The summary's lines of the service: its identity and what of its directory was left out."""
    revision = identity.revision_of(options.revision_file) if options.revision_file else ""
    lines = [f"Service: {options.name} {options.app_version}, licence {licence}, "
             f"revision {revision or 'unknown'}"]
    if options.app_dir:
        lines.append(f"Left out of {options.app_dir}:")
        lines += [f"  {relative}  ({reason})" for relative, reason in selection.left_out.items()]
        if not selection.left_out:
            lines.append("  nothing")
    return lines


def seal_runtime(system: debian_inputs.System, staged: runtime.Runtime, staging: str, static_programs: set[str],
                 provenance: Provenance, rewritten_before: dict[str, str]) -> seal.Report:
    """Seals the staged runtime against the host's code (seal.py); a file that it rewrites is the
    project's from then on."""
    def names(directory: str) -> list[str]:
        return [name for name in system.under(directory) if system.resolve(name) == name]

    report, rewritten = seal.seal(seal.Runtime(
        tree=staging, directory=staged.directory,
        loader=os.path.join(staged.directory, staged.layout.runtime_loader), multiarch=staged.multiarch,
        site=os.path.join(staged.directory, site_packages.dependencies.SITE),
        static_programs=frozenset(static_programs),
        gconv_variable=staged.layout.runtime_gconv_variable,
        c_library_gconv_variable=staged.layout.c_library_gconv_variable,
        gconv=os.path.join(staged.directory, staged.layout.runtime_gconv_directory), names=names,
        copy=runtime.copier(system, provenance),
        set_runpath=staged.set_runpath), rewritten_before)
    for path in rewritten:
        provenance.record(path, PROJECT)
    return report


def summary_file(tarball_path: str) -> str:
    """Beside the tarball: what went into it."""
    return tarball_path.removesuffix(".gz").removesuffix(".tar") + ".summary"


def host_paths_file(sbom: str) -> str:
    """Beside the SBOM: every host path that the package's objects and Python source hold, with
    its treatment."""
    return sbom.removesuffix(".spdx.json") + ".host-paths"


def command_build(options: argparse.Namespace) -> None:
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
