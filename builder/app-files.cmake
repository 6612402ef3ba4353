# movra_app_files(DIR FILES NAMES): what a build of the application in DIR depends on. NAMES holds
# every entry's path, so that one added or deleted, a link among them, builds the package again
# (the glob is checked at every build); FILES only those that make can stat as inputs: no link
# (a dangling one has no rule to make it), nothing under a version control directory or a
# bytecode cache, which never go into the package.
function(movra_app_files dir files_variable names_variable)
  file(GLOB_RECURSE names CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(kept "")
  set(files "")
  foreach(name IN LISTS names)
    file(RELATIVE_PATH relative "${dir}" "${name}")
    if(relative MATCHES "(^|/)(\\.git|\\.hg|\\.svn|__pycache__)(/|$)")
      continue()
    endif()
    list(APPEND kept "${name}")
    if(NOT IS_SYMLINK "${name}" AND EXISTS "${name}" AND NOT IS_DIRECTORY "${name}")
      list(APPEND files "${name}")
    endif()
  endforeach()
  set(${files_variable} ${files} PARENT_SCOPE)
  set(${names_variable} ${kept} PARENT_SCOPE)
endfunction()
