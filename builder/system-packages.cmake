# The package as a .deb and an .rpm that install it as a systemd service (system_packages.py):
# the targets `deb` and `rpm`, beside the tarball. movra_system_packages() makes the pair of any
# package of this tree, so that the tests make theirs as the targets do.

# What the targets write, in one list for whatever ships them.
set(MOVRA_SYSTEM_PACKAGE_FORMATS deb rpm)

# Adds the commands that write OUTPUT_DIR's .deb and .rpm of the package in PACKAGE_DIR (made by
# DEPENDS) and sets FILES_VARIABLE to their paths, deb first, and FILES_VARIABLE_ARGUMENTS to the
# file of the builder's options. NAME is lowered for the package
# managers; ARGUMENTS, a list, is the unit's command (empty: the demo's server on the configured
# address and port).
function(movra_system_packages files_variable)
  cmake_parse_arguments(PARSE_ARGV 1 system "" "NAME;VERSION;ARCHITECTURE;PACKAGE_DIR;OUTPUT_DIR;TITLE;LICENSE;PORT;HEALTH_PATH;EPOCH_FILE"
                        "ARGUMENTS;DEPENDS")
  string(TOLOWER "${system_NAME}" name)
  set(options --package-dir "${system_PACKAGE_DIR}" --name "${name}" --app-version "${system_VERSION}"
      --architecture ${system_ARCHITECTURE} --epoch-file "${system_EPOCH_FILE}" --title "${system_TITLE}"
      --license "${system_LICENSE}" --contract "${MOVRA_CONTRACT_JSON}"
      --port ${system_PORT} --health-path "${system_HEALTH_PATH}")
  foreach(argument IN LISTS system_ARGUMENTS)
    list(APPEND options "--argument=${argument}")
  endforeach()
  # The options in a file, one a line, so that a test can make the same files again.
  set(arguments_file "${CMAKE_CURRENT_BINARY_DIR}/${name}-${system_VERSION}.system-package-arguments")
  list(JOIN options "\n" options_text)
  file(GENERATE OUTPUT "${arguments_file}" CONTENT "${options_text}\n")
  set(rpm_architecture_amd64 x86_64)
  set(rpm_architecture_arm64 aarch64)
  set(deb "${system_OUTPUT_DIR}/${name}_${system_VERSION}_${system_ARCHITECTURE}.deb")
  set(rpm "${system_OUTPUT_DIR}/${name}-${system_VERSION}-1.${rpm_architecture_${system_ARCHITECTURE}}.rpm")
  file(GLOB service_templates "${PROJECT_SOURCE_DIR}/builder/service/*.in")
  set(inputs ${system_DEPENDS} "${system_EPOCH_FILE}" ${service_templates} "${PROJECT_SOURCE_DIR}/builder/system_packages.py"
      "${PROJECT_SOURCE_DIR}/builder/package.py" "${PROJECT_SOURCE_DIR}/builder/command_line.py"
      "${PROJECT_SOURCE_DIR}/builder/layout.py" "${PROJECT_SOURCE_DIR}/builder/errors.py" "${MOVRA_CONTRACT_JSON}")
  foreach(format IN LISTS MOVRA_SYSTEM_PACKAGE_FORMATS)
    add_custom_command(
      OUTPUT "${${format}}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${system_OUTPUT_DIR}"
      COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${PROJECT_SOURCE_DIR}/builder/package.py" system-package
              --format ${format} "@${arguments_file}" --output "${${format}}"
      DEPENDS ${inputs} "${arguments_file}"
      COMMENT "${format}: ${name} ${system_VERSION} as a systemd service"
      VERBATIM)
  endforeach()
  set(${files_variable} "${deb}" "${rpm}" PARENT_SCOPE)
  set(${files_variable}_ARGUMENTS "${arguments_file}" PARENT_SCOPE)
endfunction()
