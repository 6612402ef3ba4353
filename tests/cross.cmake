# Tests of a cross-built launcher. The GoogleTest programs and the probe are programs of the build
# machine, made by a native sub-build of this source tree that runs the launcher under
# CMAKE_CROSSCOMPILING_EMULATOR; the emulator hands the launcher's exec of the native probe to the
# kernel, so the probe reports what the cross-built launcher handed over. The unit tests, the
# Memcheck run and the end-to-end tests stay with the native presets: they would test code built
# for the build machine, not this launcher.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "the tests of a cross build run the launcher through CMAKE_CROSSCOMPILING_EMULATOR, which is not set")
endif()

set(MOVRA_HOST_CXX_COMPILER g++ CACHE STRING "The build machine's compiler, for the tests of a cross build")
set(host_dir "${CMAKE_BINARY_DIR}/host-tests")
# "|" carries the emulator command's list separators into the sub-build.
string(REPLACE ";" "|" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
include(ExternalProject)
# The package for this architecture is tested by the sub-build's package tests, which run it in
# roots of this architecture through the kernel's binfmt_misc (tools/binfmt-aarch64).
set(package_options "")
set(package_targets "")
set(package_target "")
if(MOVRA_PACKAGE_DIR)
  set(package_options
    -DMOVRA_PACKAGE_UNDER_TEST=${MOVRA_PACKAGE_DIR}
    -DMOVRA_PACKAGE_TARBALL=${MOVRA_PACKAGE_TARBALL}
    -DMOVRA_PACKAGE_SBOM=${MOVRA_PACKAGE_SBOM}
    -DMOVRA_PACKAGE_EPOCH_FILE=${MOVRA_PACKAGE_EPOCH_FILE}
    -DMOVRA_BUILD_ROOT_AS_BUILT=${MOVRA_BUILD_ROOT_AS_BUILT}
    -DMOVRA_PACKAGE_BUILD_DIR=${CMAKE_BINARY_DIR}
    -DMOVRA_PACKAGE_DEBIAN_ARCHITECTURE=${MOVRA_PACKAGE_DEBIAN_ARCHITECTURE}
    -DMOVRA_PACKAGE_BUILDER_PYTHON=${MOVRA_PACKAGE_BUILDER_PYTHON}
    -DMOVRA_RUNTIME_RELEASE=${MOVRA_RUNTIME_RELEASE}
    -DMOVRA_RUNTIME_PYTHON_VERSION=${MOVRA_RUNTIME_PYTHON_VERSION})
  set(package_targets package_tests)
  set(package_target package)
endif()
ExternalProject_Add(host-tests
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${host_dir}"
  LIST_SEPARATOR |
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${MOVRA_HOST_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DMOVRA_LAUNCHER_UNDER_TEST=$<TARGET_FILE:movra-server>
    -DMOVRA_INIT_UNDER_TEST=$<TARGET_FILE:movra-init>
    -DMOVRA_LAUNCHER_EMULATOR=${emulator}
    ${package_options}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target process_tests fault_tests ${package_targets}
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE
  DEPENDS movra-server movra-init ${package_target})
# This tree's ctest runs the sub-build's tests, each under its own name.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/host-tests.cmake" "subdirs(\"${host_dir}\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/host-tests.cmake")

if(MOVRA_STATIC AND MOVRA_HARDEN AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # The check must be able to fail for this architecture too: the probe, cross-built.
  add_executable(movra-probe probe/probe.cpp)
  target_link_libraries(movra-probe PRIVATE movra_warnings)
  target_link_options(movra-probe PRIVATE -static)
  include(${PROJECT_SOURCE_DIR}/cmake/hardening_tests.cmake)
  movra_add_hardening_tests(movra-probe)
endif()
