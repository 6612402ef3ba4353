# movra_image_identity(NAME VERSION REPOSITORY TAG DEPLOYMENT): the service's image name (NAME in
# lower case), its tag (VERSION with + and ~, which a tag cannot hold, as _) and the Deployment's
# name (the image name with . and _ as -, as Kubernetes spells names). A NAME that cannot be one of
# them ends the configure, naming the variable.
function(movra_image_identity name version repository_variable tag_variable deployment_variable)
  string(TOLOWER "${name}" repository)
  if(NOT repository MATCHES "^[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*$")
    message(FATAL_ERROR "package: MOVRA_PACKAGE_NAME ${name} names the image too: letters and digits, separated by "
                        "single . or _ or by dashes")
  endif()
  string(REGEX REPLACE "[+~]" "_" tag "${version}")
  string(REGEX REPLACE "[._]+" "-" deployment "${repository}")
  string(LENGTH "${deployment}" length)
  if(length GREATER 63)
    message(FATAL_ERROR "package: MOVRA_PACKAGE_NAME ${name} names the Deployment too: 63 characters at most")
  endif()
  set(${repository_variable} "${repository}" PARENT_SCOPE)
  set(${tag_variable} "${tag}" PARENT_SCOPE)
  set(${deployment_variable} "${deployment}" PARENT_SCOPE)
endfunction()
