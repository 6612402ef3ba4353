# The package as a service: the .deb and .rpm of the demo at two versions and of a third whose
# server exits at once, made as the targets deb and rpm make theirs, and installed, upgraded,
# rolled back and removed in a booted Debian 12 root (system_package_test.py). The stack tests'
# package runs under the unit's sandbox there too.
include(${PROJECT_SOURCE_DIR}/builder/system-packages.cmake)
set(system_dir "${CMAKE_CURRENT_BINARY_DIR}/system")
set(system_files "")
foreach(version 1.0.0 2.0.0 3.0.0)
  set(release "${system_dir}/package/movra-server-${version}")
  if(version STREQUAL 3.0.0)
    set(app --app-dir "${CMAKE_CURRENT_SOURCE_DIR}/system/bad/app")
    set(app_inputs "${CMAKE_CURRENT_SOURCE_DIR}/system/bad/${MOVRA_SERVER_SCRIPT_PATH}")
  else()
    set(app --server-script "${PROJECT_SOURCE_DIR}/demo/server_cli.py")
    set(app_inputs "${PROJECT_SOURCE_DIR}/demo/server_cli.py")
  endif()
  add_custom_command(
    OUTPUT "${release}.tar.gz"
    COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${PROJECT_SOURCE_DIR}/builder/package.py" build
            "@${MOVRA_PACKAGE_BUILD_ARGUMENTS}" --lock "${MOVRA_PACKAGE_LOCK}" ${app} --app-version ${version}
            --package-dir "${release}" --tarball "${release}.tar.gz" --sbom "${release}.spdx.json"
    DEPENDS ${app_inputs} package "${MOVRA_PACKAGE_TARBALL}" ${MOVRA_PACKAGE_BUILDER_INPUTS}
    COMMENT "system package tests: the package at ${version}"
    VERBATIM)
  movra_system_packages(files NAME movra-server VERSION ${version} ARCHITECTURE ${MOVRA_PACKAGE_DEBIAN_ARCHITECTURE}
    PACKAGE_DIR "${release}" OUTPUT_DIR "${system_dir}/out" TITLE "${MOVRA_PRODUCT_NAME}" LICENSE Apache-2.0
    PORT 8080 HEALTH_PATH /health EPOCH_FILE "${MOVRA_PACKAGE_EPOCH_FILE}" DEPENDS "${release}.tar.gz")
  list(APPEND system_files ${files} ${files_ARGUMENTS})
endforeach()
add_custom_target(system-test-packages DEPENDS ${system_files})
add_dependencies(test-packages system-test-packages deb rpm)
# The files themselves and the unit's score; then, in a booted root (skipped, with the reason, on a
# machine that cannot boot one), the service's life from install to purge.
# The sanitizer build's programs need the sanitizer runtimes, shared libraries that a root of its
# own lacks.
set(root_skip "")
if(MOVRA_SANITIZE)
  set(root_skip "the programs are linked against the sanitizer runtimes, which a root of its own lacks")
endif()
foreach(part files booted podman)
  add_test(NAME system_packages_${part}
           COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" -I "${CMAKE_CURRENT_SOURCE_DIR}/system_package_test.py" ${part}
                   "${PROJECT_SOURCE_DIR}" "${system_dir}" ${MOVRA_SYSTEM_PACKAGES} "${MOVRA_PACKAGE_TARBALL}"
                   "${stack_tarball}" "stack-skip=${stack_skip}"
                   "root-skip=${root_skip}")
  set_tests_properties(system_packages_${part} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED test_packages)
endforeach()
