# Removes the stamp STAMP when any of the files named after the script is missing, so that make
# runs the step that the stamp stands for again: make knows the step by its stamp alone, not by
# what the step writes.
#
#   cmake -DSTAMP=<file> -P cmake/stamp_outputs.cmake <output>...
math(EXPR last "${CMAKE_ARGC} - 1")
set(outputs_from "")
foreach(index RANGE 1 ${last})
  if(CMAKE_ARGV${index} STREQUAL "-P")
    math(EXPR outputs_from "${index} + 2")
  elseif(NOT outputs_from STREQUAL "" AND index GREATER_EQUAL outputs_from AND NOT EXISTS "${CMAKE_ARGV${index}}")
    file(REMOVE "${STAMP}")
    break()
  endif()
endforeach()
