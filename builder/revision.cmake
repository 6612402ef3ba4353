# Writes the commit that SOURCE_DIR is checked out at to OUTPUT, or FALLBACK where SOURCE_DIR lies
# in no git work tree (empty when that is empty too), rewritten only when it changes: the package
# and the image are made again after a commit, not at every build.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
  set(revision "${FALLBACK}")
endif()
file(WRITE "${OUTPUT}.new" "${revision}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
