# The hardening check of the shipped programs, and the proof that it can fail: `probe` is a plain
# static executable of the same architecture without any of it. The native and the cross build
# both add them here.
function(movra_add_hardening_tests probe)
  foreach(program IN ITEMS movra-server movra-runtime-entry movra-init)
    add_test(NAME hardening_${program}
             COMMAND ${PROJECT_SOURCE_DIR}/tools/check-hardening $<TARGET_FILE:${program}>
                     ${MOVRA_SHIPPED_COMPILE_DATABASE} ${PROJECT_SOURCE_DIR})
  endforeach()
  add_test(NAME hardening_rejects_an_unhardened_binary
           COMMAND ${PROJECT_SOURCE_DIR}/tools/check-hardening $<TARGET_FILE:${probe}>)
  set_tests_properties(hardening_rejects_an_unhardened_binary PROPERTIES WILL_FAIL TRUE)
endfunction()
