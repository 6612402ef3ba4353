# Checks of the package's cache variables, each failing the configure with one line that names the
# variable. CMake prints a message that begins with a space as it is, where it would wrap another.

# A list cache variable holds its entries separated by ";". A comma or a space in an entry is a
# list written another way, which would reach the builder as one name.
function(movra_check_list variable)
  foreach(entry IN LISTS ${variable})
    if(entry MATCHES "[, \t]")
      string(REGEX REPLACE "[, \t;]+" ";" fixed "${${variable}}")
      string(REGEX REPLACE "^;|;$" "" fixed "${fixed}")
      message(FATAL_ERROR " package: ${variable} holds \"${entry}\"; a CMake list is written with ;: "
                          "-D${variable}=\"${fixed}\"")
    endif()
  endforeach()
endfunction()

# A path cache variable, when set, names an existing entry of the kind KIND (DIRECTORY or FILE).
function(movra_check_path variable kind)
  set(path "${${variable}}")
  if(path STREQUAL "")
    return()
  endif()
  if(NOT EXISTS "${path}")
    set(what "does not exist")
  elseif(kind STREQUAL "DIRECTORY" AND NOT IS_DIRECTORY "${path}")
    set(what "is no directory")
  elseif(kind STREQUAL "FILE" AND IS_DIRECTORY "${path}")
    set(what "is a directory")
  else()
    return()
  endif()
  message(FATAL_ERROR " package: ${variable} names ${path}, which ${what}")
endfunction()
