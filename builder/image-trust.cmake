# What an engine needs to take the image only signed by the release key (image_signing.py): a
# policy.json whose signedBy entry names the key for the image's repository, and a registries.d
# file naming where its signatures lie, written beside the image as a tree to copy into
# /etc/containers. `package.py sign-image` pushes the image signed. Included by CMakeLists.txt,
# after the image's rules.
set(MOVRA_IMAGE_REPOSITORY "registry.invalid/${image_repository}" CACHE STRING
    "Where the image is published and pulled from, HOST[:PORT]/PATH, which the shipped policy.json requires signed")
set(MOVRA_IMAGE_LOOKASIDE "https://signatures.invalid" CACHE STRING
    "The URL that the image's signatures are published at (the lookaside store that the registries.d file names)")
set(MOVRA_IMAGE_SIGNING_KEY_PATH "/etc/pki/containers/${image_repository}.gpg" CACHE STRING
    "Where the release key's public part lies on the machines that pull the image, which the shipped policy.json names")
set(image_trust_dir "${CMAKE_BINARY_DIR}/package/${package_name}-containers")
set(image_trust_files "${image_trust_dir}/policy.json" "${image_trust_dir}/registries.d/${image_repository}.yaml")
# One argument a line; the tests write the files again from it with their own registry and key.
set(image_trust_arguments --repository "${MOVRA_IMAGE_REPOSITORY}" --lookaside "${MOVRA_IMAGE_LOOKASIDE}"
    --key-path "${MOVRA_IMAGE_SIGNING_KEY_PATH}" --name "${image_repository}")
list(JOIN image_trust_arguments "\n" image_trust_arguments)
set(image_trust_arguments_file "${CMAKE_CURRENT_BINARY_DIR}/image-trust-arguments")
file(GENERATE OUTPUT "${image_trust_arguments_file}" CONTENT "${image_trust_arguments}\n")
add_custom_command(
  OUTPUT ${image_trust_files}
  COMMAND "${MOVRA_PACKAGE_BUILDER_PYTHON}" ${MOVRA_BUILDER_PYTHON_FLAGS} "${script}" image-trust "@${image_trust_arguments_file}"
          --out "${image_trust_dir}"
  DEPENDS "${script}" "${CMAKE_CURRENT_SOURCE_DIR}/image_signing.py" "${CMAKE_CURRENT_SOURCE_DIR}/errors.py"
          "${image_trust_arguments_file}"
  COMMENT "image-trust: the policy.json and registries.d file that require the image signed"
  VERBATIM)
add_custom_target(image-trust DEPENDS ${image_trust_files})
add_dependencies(image image-trust)
