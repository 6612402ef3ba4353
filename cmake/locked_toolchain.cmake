# The shipped programs from the locked toolchain: a sub-build of this tree whose only programs are
# movra-server and movra-runtime-entry, compiled and linked in the build root (a root of the
# toolchain lock's Debian packages, builder/build_root.py) through builder/in-build-root. Their
# bytes then depend on the lock, not on the build machine's compiler or libraries. This tree sees
# the two as imported programs of the same names; the tests' copies of the programs, linked with
# other options, are still built by the machine's compiler.

# Debian's names of the architectures.
if(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(toolchain_build_architecture amd64)
else()
  message(FATAL_ERROR "locked toolchain: there is a lock for x86-64 build machines only; "
                      "configure with -DMOVRA_LOCKED_TOOLCHAIN=OFF to build with this machine's compiler")
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(toolchain_target_architecture amd64)
  set(toolchain_triplet x86_64-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(toolchain_target_architecture arm64)
  set(toolchain_triplet aarch64-linux-gnu)
else()
  message(FATAL_ERROR "locked toolchain: none for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(toolchain_build_architecture STREQUAL toolchain_target_architecture)
  set(toolchain_lock_name "toolchain-${toolchain_build_architecture}.lock")
else()
  set(toolchain_lock_name "toolchain-${toolchain_build_architecture}-for-${toolchain_target_architecture}.lock")
endif()
set(MOVRA_TOOLCHAIN_LOCK "${PROJECT_SOURCE_DIR}/builder/lock/${toolchain_lock_name}" CACHE FILEPATH
    "Lock of the Debian packages that the shipped programs are compiled and linked with")

foreach(tool IN ITEMS apt-get dpkg-deb unshare)
  find_program(MOVRA_${tool}_FOR_BUILD_ROOT ${tool})
  if(NOT MOVRA_${tool}_FOR_BUILD_ROOT)
    message(FATAL_ERROR "locked toolchain: ${tool} not found, which the build root needs (tools/install-deps "
                        "installs it); -DMOVRA_LOCKED_TOOLCHAIN=OFF builds with this machine's compiler instead")
  endif()
endforeach()

# builder/in-build-root needs a private mount namespace (a user namespace too when not root),
# which some machines refuse: a chroot whose root is no mount point, a container without the
# capability. Better told now, in one line, than by the compiler check.
execute_process(
  COMMAND sh -c "if [ \"$(id -u)\" -eq 0 ]; then as_user=; else as_user=--map-root-user; fi; exec unshare $as_user --mount --propagation private true"
  RESULT_VARIABLE namespace_refused ERROR_VARIABLE namespace_error ERROR_STRIP_TRAILING_WHITESPACE)
if(namespace_refused)
  message(FATAL_ERROR "locked toolchain: this machine refuses the private mount namespace that the build root is "
                      "entered with (${namespace_error}); -DMOVRA_LOCKED_TOOLCHAIN=OFF builds with this machine's "
                      "compiler instead")
endif()

set(builder "${PROJECT_SOURCE_DIR}/builder/package.py")
set(build_root "${CMAKE_BINARY_DIR}/build-root")
set(build_root_as_built "${CMAKE_BINARY_DIR}/build-root.lock")
set(toolchain_lock_options --lock "${MOVRA_TOOLCHAIN_LOCK}" --cache "${MOVRA_PACKAGE_CACHE}")
set(build_root_options "")
if(MOVRA_PACKAGE_STRICT_LOCK)
  set(build_root_options --strict-lock)
endif()
# On every build: the root in the cache is checked against its manifest (a third of a second) and
# made again when it differs or is missing, so that no stamp of this tree stands for a root that
# is gone or changed. The files that it writes change only with the root.
add_custom_target(build-root
  COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${builder}" build-root ${toolchain_lock_options} ${build_root_options}
          --root "${build_root}" --as-built "${build_root_as_built}"
  BYPRODUCTS "${build_root_as_built}" "${build_root}.manifest"
  COMMENT "build root: the locked toolchain from ${toolchain_lock_name}"
  VERBATIM)
add_custom_target(toolchain-lock
  COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${builder}" toolchain-lock ${toolchain_lock_options}
          --build-architecture ${toolchain_build_architecture} --target-architecture ${toolchain_target_architecture}
  VERBATIM)

# Another lock is another toolchain: its build starts afresh in a directory of its own.
file(SHA256 "${MOVRA_TOOLCHAIN_LOCK}" toolchain_key)
string(SUBSTRING "${toolchain_key}" 0 12 toolchain_key)
set(shipped_dir "${CMAKE_BINARY_DIR}/shipped-${toolchain_key}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MOVRA_TOOLCHAIN_LOCK}")

# The tools as the sub-build calls them: each enters the root with the source tree (read-only) and
# the sub-build's directory (writable) at their own paths.
set(tools_dir "${CMAKE_BINARY_DIR}/build-root-tools")
function(movra_quote_for_shell output value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${output} "'${value}'" PARENT_SCOPE)
endfunction()
movra_quote_for_shell(enter "${PROJECT_SOURCE_DIR}/builder/in-build-root")
movra_quote_for_shell(root "${build_root}")
movra_quote_for_shell(source "${PROJECT_SOURCE_DIR}")
movra_quote_for_shell(binary "${shipped_dir}")
function(movra_write_tool name command)
  file(WRITE "${tools_dir}/${name}.in" "#!/bin/sh\nexec ${command} \"$@\"\n")
  file(COPY_FILE "${tools_dir}/${name}.in" "${tools_dir}/${name}" ONLY_IF_DIFFERENT)
  file(CHMOD "${tools_dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()
foreach(tool IN ITEMS g++-12 ar ranlib)
  movra_write_tool(${tool} "${enter} ${root} 1 ${source} 1 ${binary} /usr/bin/${toolchain_triplet}-${tool}")
endforeach()
# patchelf rewrites objects anywhere (the package's staging, the tests' packages) and starts no
# other program, so it runs on the root's own loader and libraries without entering the root.
# The loader itself, not /lib64's link to it, which names the machine's path.
get_filename_component(root_loader_name "${MOVRA_HOST_LOADER_X86_64}" NAME)
movra_quote_for_shell(root_loader "${build_root}/lib/x86_64-linux-gnu/${root_loader_name}")
movra_quote_for_shell(root_libraries "${build_root}/lib/x86_64-linux-gnu:${build_root}/usr/lib/x86_64-linux-gnu")
movra_quote_for_shell(root_patchelf "${build_root}/usr/bin/patchelf")
movra_write_tool(patchelf "${root_loader} --library-path ${root_libraries} ${root_patchelf}")
set(toolchain_settings "set(CMAKE_CXX_COMPILER \"${tools_dir}/g++-12\")\n"
                       "set(CMAKE_AR \"${tools_dir}/ar\" CACHE FILEPATH \"\")\n"
                       "set(CMAKE_RANLIB \"${tools_dir}/ranlib\" CACHE FILEPATH \"\")\n")
if(CMAKE_CROSSCOMPILING)
  string(APPEND toolchain_settings "set(CMAKE_SYSTEM_NAME ${CMAKE_SYSTEM_NAME})\n"
         "set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})\n"
         "set(CMAKE_CROSSCOMPILING_EMULATOR \"${CMAKE_CROSSCOMPILING_EMULATOR}\")\n")
endif()
file(WRITE "${tools_dir}/toolchain.cmake.in" ${toolchain_settings})
file(COPY_FILE "${tools_dir}/toolchain.cmake.in" "${tools_dir}/toolchain.cmake" ONLY_IF_DIFFERENT)

include(ExternalProject)
ExternalProject_Add(shipped-programs
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${shipped_dir}"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${tools_dir}/toolchain.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DMOVRA_HARDEN=${MOVRA_HARDEN}
    -DMOVRA_SHIPPED_PROGRAMS_ONLY=ON
    -DBUILD_TESTING=OFF
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${shipped_dir}/movra-server" "${shipped_dir}/movra-runtime-entry" "${shipped_dir}/movra-init"
  DEPENDS build-root)
# The sub-build's make runs only where something that it reads changed: the sources, the CMake
# files and templates, the tools that enter the root and the root's packages (its manifest, the
# step below). A make of the sub-build with nothing to do still checks every object's dependencies,
# half a second of every build. The globs take more than it reads, never less; a file added is
# seen by CMake's check of its globs.
file(GLOB_RECURSE shipped_inputs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*" "${PROJECT_SOURCE_DIR}/cmake/*"
     "${PROJECT_SOURCE_DIR}/docs/*.in")
ExternalProject_Add_StepDependencies(shipped-programs build ${shipped_inputs} "${PROJECT_SOURCE_DIR}/CMakeLists.txt"
  "${PROJECT_SOURCE_DIR}/builder/in-build-root" "${build_root_as_built}" "${tools_dir}/toolchain.cmake"
  "${tools_dir}/g++-12" "${tools_dir}/ar" "${tools_dir}/ranlib")
# A program of the sub-build that is gone (removed by hand, say) is made again: its build step's
# stamp goes too.
ExternalProject_Get_Property(shipped-programs STAMP_DIR)
add_custom_target(shipped-programs-outputs
  COMMAND "${CMAKE_COMMAND}" "-DSTAMP=${STAMP_DIR}/shipped-programs-build"
          -P "${PROJECT_SOURCE_DIR}/cmake/stamp_outputs.cmake"
          "${shipped_dir}/movra-server" "${shipped_dir}/movra-runtime-entry" "${shipped_dir}/movra-init"
  VERBATIM)
add_dependencies(shipped-programs shipped-programs-outputs)
foreach(program IN ITEMS movra-server movra-runtime-entry movra-init)
  add_executable(${program} IMPORTED GLOBAL)
  set_target_properties(${program} PROPERTIES IMPORTED_LOCATION "${shipped_dir}/${program}")
  add_dependencies(${program} shipped-programs)
endforeach()
# What the hardening check reads the programs' flags from, what the SBOM names as their tools,
# and the patchelf that the builder runs.
set(MOVRA_SHIPPED_COMPILE_DATABASE "${shipped_dir}/compile_commands.json")
set(MOVRA_BUILD_ROOT_AS_BUILT "${build_root_as_built}")
set(MOVRA_BUILD_ROOT_PATCHELF "${tools_dir}/patchelf")

# A root made again (found changed, or missing) may not be the one that the sub-build's objects
# were compiled in, and their dependencies name its headers by their paths inside it, which make
# looks up on this machine: the programs are then built afresh. make's own clean, as the build
# step calls make, so that it shares the job server.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(clean_shipped_programs $(MAKE) clean)
else()
  set(clean_shipped_programs "${CMAKE_COMMAND}" --build . --target clean)
endif()
ExternalProject_Add_Step(shipped-programs fresh-root
  COMMAND ${clean_shipped_programs}
  WORKING_DIRECTORY "${shipped_dir}"
  DEPENDEES configure
  DEPENDERS build
  DEPENDS "${build_root}.manifest"
  COMMENT "build root: made anew, so the shipped programs are built afresh")
