# The signed release (release.py): `release` copies the artifacts into build/<preset>/release/ with
# the provenance of their build, SHA256SUMS over them and its signature, made with the user's
# OpenSSH Ed25519 key MOVRA_RELEASE_KEY. There is no key of the project's own: without one, the
# target says so and fails.
set(MOVRA_RELEASE_KEY "" CACHE FILEPATH "OpenSSH Ed25519 private key that signs the release (ssh-keygen -t ed25519)")
get_filename_component(release_preset "${CMAKE_BINARY_DIR}" NAME)
set(release_dir "${CMAKE_BINARY_DIR}/release")
# The provenance names the toolchain that made the shipped programs: a release is made by the
# locked one alone.
set(release_refused "")
if(NOT MOVRA_TOOLCHAIN_LOCK)
  set(release_refused "release: the shipped programs of this build come from the machine's compiler; a release is built with -DMOVRA_LOCKED_TOOLCHAIN=ON")
endif()
if(release_refused)
  add_custom_target(release
    COMMAND "${CMAKE_COMMAND}" -E echo "${release_refused}"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
elseif(MOVRA_RELEASE_KEY)
  execute_process(COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${script}" release-key --key "${MOVRA_RELEASE_KEY}"
    RESULT_VARIABLE key_refused ERROR_VARIABLE key_said ERROR_STRIP_TRAILING_WHITESPACE)
  if(key_refused)
    message(FATAL_ERROR " ${key_said}")
  endif()
  add_custom_target(release
    COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${script}" release "@${CMAKE_CURRENT_BINARY_DIR}/release-arguments"
            --key "${MOVRA_RELEASE_KEY}" --output "${release_dir}"
    COMMENT "release: ${package_name}, signed with ${MOVRA_RELEASE_KEY}"
    VERBATIM)
else()
  add_custom_target(release
    COMMAND "${CMAKE_COMMAND}" -E echo "release: no key: configure with -DMOVRA_RELEASE_KEY=FILE, an OpenSSH Ed25519 private key"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
endif()

# What goes into the release, in one place: each artifact with the target that makes it. A later
# target adds its own with movra_release_artifact(TARGET FILE...).
function(movra_release_artifact target)
  foreach(file IN LISTS ARGN)
    set_property(TARGET release APPEND PROPERTY MOVRA_RELEASE_ARGUMENTS --artifact "${file}")
  endforeach()
  add_dependencies(release ${target})
endfunction()
# An image archive with the file of its manifests' digests, which are the provenance's subjects too.
function(movra_release_image target archive digests)
  set_property(TARGET release APPEND PROPERTY MOVRA_RELEASE_ARGUMENTS --image "${archive}" "${digests}")
  add_dependencies(release ${target})
endfunction()

movra_release_artifact(package "${tarball}" "${sbom}")
if(MOVRA_IMAGE_AARCH64_PACKAGE_DIR)
  movra_release_artifact(package "${aarch64_tarball}" "${aarch64_sbom}")
endif()
movra_release_image(image "${image_archive}" "${image_digest}")

# The inputs by their locks' roles, and the cache variables that decide the package's bytes (the
# paths among them named relative to the source tree).
set(release_arguments --cache "${MOVRA_PACKAGE_CACHE}" --name "${MOVRA_PACKAGE_NAME}" --version "${MOVRA_PACKAGE_VERSION}"
  --preset "${release_preset}" --source-dir "${PROJECT_SOURCE_DIR}" --revision-file "${revision_file}"
  --epoch-file "${epoch_file}" --toolchain-lock "${MOVRA_TOOLCHAIN_LOCK}"
  --lock "runtime=${lock}" --lock "toolchain=${MOVRA_TOOLCHAIN_LOCK}"
  --lock "builder=${CMAKE_CURRENT_SOURCE_DIR}/lock/builder.lock")
if(compiler_lock)
  list(APPEND release_arguments --lock "compiler=${compiler_lock}")
endif()
if(MOVRA_IMAGE_AARCH64_PACKAGE_DIR)
  list(APPEND release_arguments --lock "runtime=${CMAKE_CURRENT_SOURCE_DIR}/lock/${MOVRA_RUNTIME_RELEASE}-arm64.lock")
endif()
if(image_source)
  list(APPEND release_arguments --source-url "${image_source}")
endif()
if(MOVRA_PACKAGE_APP_DIR)
  list(APPEND release_arguments --app-dir-set)
endif()
foreach(variable IN ITEMS CMAKE_BUILD_TYPE MOVRA_LOCKED_TOOLCHAIN MOVRA_RUNTIME_RELEASE MOVRA_PACKAGE_NAME MOVRA_PACKAGE_VERSION MOVRA_PACKAGE_LICENSE
        MOVRA_PACKAGE_REVISION MOVRA_PACKAGE_VENV_WHEELS MOVRA_PACKAGE_STRICT_LOCK MOVRA_PACKAGE_STRICT_LICENCES
        MOVRA_IMAGE_SOURCE_URL MOVRA_IMAGE_PORT MOVRA_IMAGE_HEALTH_PATH)
  list(APPEND release_arguments --setting "${variable}=${${variable}}")
endforeach()
foreach(variable IN ITEMS MOVRA_PACKAGE_APP_DIR MOVRA_PACKAGE_WHEEL_DIR MOVRA_PACKAGE_REQUIREMENTS MOVRA_PACKAGE_LOCK
        MOVRA_TOOLCHAIN_LOCK MOVRA_IMAGE_AARCH64_PACKAGE_DIR)
  list(APPEND release_arguments --path-setting "${variable}=${${variable}}")
endforeach()
# A list goes as one argument, its entries apart by the unit separator, which no entry holds.
string(ASCII 31 separator)
foreach(variable IN ITEMS MOVRA_PACKAGE_DEBIAN_PACKAGES MOVRA_IMAGE_ARGUMENTS)
  string(REPLACE ";" "${separator}" entries "${${variable}}")
  list(APPEND release_arguments --list-setting "${variable}=${entries}")
endforeach()
list(JOIN release_arguments "\n" release_arguments)
set(release_arguments_file "${CMAKE_CURRENT_BINARY_DIR}/release-arguments")
file(GENERATE OUTPUT "${release_arguments_file}"
  CONTENT "${release_arguments}\n$<JOIN:$<TARGET_PROPERTY:release,MOVRA_RELEASE_ARGUMENTS>,\n>\n")
set(MOVRA_RELEASE_ARGUMENTS "${release_arguments_file}" PARENT_SCOPE)
set(MOVRA_RELEASE_REFUSED "${release_refused}" PARENT_SCOPE)
