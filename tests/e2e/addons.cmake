# Registers one CAD add-on's tests: its test program under the interpreter
# the add-on runs on (against the running helper with the test relay), its
# syntax gate over the add-on's tree, and the same gate on a fixture it must
# refuse. Used by tests/e2e/sketchup and tests/e2e/rhino.
function(ombix_addon_tests name interpreter tree)
  find_program(OMBIX_NODE NAMES node nodejs REQUIRED)
  cmake_parse_arguments(A "" "TEST;GATE;REFUSES" "" ${ARGN})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${name}_e2e COMMAND ${interpreter} ${here}/${A_TEST})
  set_tests_properties(${name}_e2e PROPERTIES
    ENVIRONMENT "OMBIX_SOURCE_DIR=${OMBIX_SOURCE_ROOT};OMBIX_APP_PROGRAM=$<TARGET_FILE:ombix-app>;OMBIX_NODE=${OMBIX_NODE};PYTHONDONTWRITEBYTECODE=1"
    LABELS "e2e;addons" TIMEOUT 180)
  add_test(NAME ${name}_syntax COMMAND ${interpreter} ${here}/${A_GATE} ${OMBIX_SOURCE_ROOT}/${tree})
  add_test(NAME ${name}_syntax_refuses_newer COMMAND ${interpreter} ${here}/${A_GATE} ${here}/${A_REFUSES})
  set_tests_properties(${name}_syntax_refuses_newer PROPERTIES WILL_FAIL TRUE)
  set_tests_properties(${name}_syntax ${name}_syntax_refuses_newer PROPERTIES LABELS "addons" TIMEOUT 60)
endfunction()
