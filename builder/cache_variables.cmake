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

# A directory cache variable, when set, names a directory.
function(movra_check_directory variable)
  if(NOT "${${variable}}" STREQUAL "" AND NOT IS_DIRECTORY "${${variable}}")
    if(EXISTS "${${variable}}")
      set(what "is no directory")
    else()
      set(what "does not exist")
    endif()
    message(FATAL_ERROR " package: ${variable} names ${${variable}}, which ${what}")
  endif()
endfunction()

# A file cache variable, when set, names a file.
function(movra_check_file variable)
  if(NOT "${${variable}}" STREQUAL "" AND (NOT EXISTS "${${variable}}" OR IS_DIRECTORY "${${variable}}"))
    if(EXISTS "${${variable}}")
      set(what "is a directory")
    else()
      set(what "does not exist")
    endif()
    message(FATAL_ERROR " package: ${variable} names ${${variable}}, which ${what}")
  endif()
endfunction()
