# What the target `demo` runs through the package's launcher: the demo script's report, or, for
# another application (MOVRA_PACKAGE_APP_DIR), whose commands are its own, that application's own
# --help. Sets `arguments` (a list) and `what` (for the target's comment) in the caller's scope.
function(movra_demo_command arguments what)
  if(MOVRA_PACKAGE_APP_DIR)
    set(${arguments} --help PARENT_SCOPE)
    set(${what} "the application of MOVRA_PACKAGE_APP_DIR (${MOVRA_PACKAGE_APP_DIR}), asked for its own help"
        PARENT_SCOPE)
  else()
    set(${arguments} report --greeting "hello, world" PARENT_SCOPE)
    set(${what} "the demo script's report of what it was handed" PARENT_SCOPE)
  endif()
endfunction()
