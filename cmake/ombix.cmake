# Helpers every package's CMakeLists.txt uses.
#
#   ombix_package(NAME DEPS dep... [LIBS lib...])
#     builds src/NAME/*.cc (without *_test.cc) into the static library
#     ombix_NAME, and src/NAME/*_test.cc into the test program NAME_test,
#     registered with CTest test by test. A file's name says which platform
#     it is for: *_win.cc (and *_win_test.cc) builds only for Windows,
#     *_posix.cc and *_linux.cc (and their tests) only elsewhere.
#   ombix_fuzz(NAME SOURCE file DEPS dep... [CORPUS dir])
#     a libFuzzer target, built only with OMBIX_FUZZ; the test command runs it
#     for a short, bounded time over its corpus.
#   ombix_bench(NAME SOURCE file DEPS dep...)
#     a Google Benchmark program under bench/.

set(OMBIX_SOURCE_ROOT ${PROJECT_SOURCE_DIR})
set(OMBIX_FUZZ_SECONDS 10 CACHE STRING "How long the test command runs each fuzzer")

# Drops from the list named VAR the files of the other platform, and on
# Windows those of OMBIX_WINDOWS_PENDING_FILES ("package/file.cc").
macro(ombix_platform_files var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_(posix|linux)(_test|_testutil)?\\.cc$")
    foreach(pending IN LISTS OMBIX_WINDOWS_PENDING_FILES)
      list(REMOVE_ITEM ${var} ${OMBIX_SOURCE_ROOT}/src/${pending})
    endforeach()
  else()
    list(FILTER ${var} EXCLUDE REGEX "_win(_test|_testutil)?\\.cc$")
  endif()
endmacro()

function(ombix_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB testutil CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cc)
  if(tests OR testutil)
    list(REMOVE_ITEM srcs ${tests} ${testutil})
  endif()
  # A program's entry stays out of its package's library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  ombix_platform_files(srcs)
  ombix_platform_files(tests)
  ombix_platform_files(testutil)
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps ombix_${d})
  endforeach()
  if(srcs)
    add_library(ombix_${name} STATIC ${srcs})
    target_include_directories(ombix_${name} PUBLIC ${OMBIX_SOURCE_ROOT}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(ombix_${name} PUBLIC ${deps} ${P_LIBS})
    if(OMBIX_FUZZ)
      # Coverage guidance reaches into the package, not only the harness.
      target_compile_options(ombix_${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  else()
    add_library(ombix_${name} INTERFACE)
    target_include_directories(ombix_${name} INTERFACE ${OMBIX_SOURCE_ROOT}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(ombix_${name} INTERFACE ${deps} ${P_LIBS})
  endif()
  if(tests AND NOT OMBIX_FUZZ)
    add_executable(${name}_test ${tests} ${testutil})
    target_link_libraries(${name}_test PRIVATE ombix_${name} GTest::gmock GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE OMBIX_SOURCE_DIR="${OMBIX_SOURCE_ROOT}")
    # Under Wine (the Windows build) a cold start takes seconds.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "OMBIX_SOURCE_DIR=${OMBIX_SOURCE_ROOT}" LABELS "unit")
  endif()
endfunction()

function(ombix_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(NOT OMBIX_FUZZ)
    return()
  endif()
  set(deps)
  foreach(d IN LISTS F_DEPS)
    list(APPEND deps ombix_${d})
  endforeach()
  add_executable(fuzz_${name} ${OMBIX_SOURCE_ROOT}/fuzz/${F_SOURCE})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${deps})
  set(work ${PROJECT_BINARY_DIR}/fuzz-work/${name})
  file(MAKE_DIRECTORY ${work})
  set(corpus)
  if(F_CORPUS)
    set(corpus ${OMBIX_SOURCE_ROOT}/${F_CORPUS})
  endif()
  # New inputs go to a scratch folder so the committed corpus stays as it is.
  add_test(NAME fuzz_${name}
    COMMAND fuzz_${name} -max_total_time=${OMBIX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=0 -artifact_prefix=${work}/ ${work} ${corpus})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS "fuzz")
endfunction()

function(ombix_bench name)
  cmake_parse_arguments(B "" "SOURCE" "DEPS" ${ARGN})
  if(NOT OMBIX_BENCH OR OMBIX_FUZZ)
    return()
  endif()
  set(deps)
  foreach(d IN LISTS B_DEPS)
    list(APPEND deps ombix_${d})
  endforeach()
  add_executable(bench_${name} ${OMBIX_SOURCE_ROOT}/bench/${B_SOURCE})
  target_link_libraries(bench_${name} PRIVATE ${deps} benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE OMBIX_SOURCE_DIR="${OMBIX_SOURCE_ROOT}")
endfunction()

#   ombix_concurrency_suite(TARGET)
#     labels the tests that gtest_discover_tests found in the test program
#     TARGET "e2e" and "concurrency": the suites the tsan test preset runs
#     beside the unit tests. (A second label given through the discovery's
#     PROPERTIES is lost: the list is flattened on its way.)
function(ombix_concurrency_suite target)
  set(f ${CMAKE_CURRENT_BINARY_DIR}/${target}_concurrency.cmake)
  file(WRITE ${f} "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"e2e;concurrency\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()

#   ombix_windows_release_zip(TARGET ZIP FOLDER DEPENDS...)
#     the target TARGET (built by default) that packs the Windows program's
#     two files, ombix-app.exe and ombix-app-cli.exe from FOLDER, at the top
#     of the archive ZIP: the updater takes a release apart so and reads no
#     other entry. DEPENDS: the targets that make the two files.
function(ombix_windows_release_zip target zip folder)
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ombix-app.exe ombix-app-cli.exe
    WORKING_DIRECTORY ${folder}
    DEPENDS ${ARGN}
    COMMENT "Packing ${zip}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${zip})
endfunction()

#   ombix_wine_suite(TARGET [OWN_PREFIX regex])
#     registers the tests of the Linux test program TARGET, which starts
#     programs of the Windows build (OMBIX_WINDOWS_BUILD) under Wine, labelled
#     "wine", each after the test run's Wine prefix is made (tests/e2e/wine).
#     They share the prefix's one Windows user, whose Credential Manager and
#     registry they may change: they run one at a time (RESOURCE_LOCK
#     wine_user), beside the other suites. The tests whose names match
#     OWN_PREFIX make a prefix of their own (a wine::Desktop) and touch
#     nothing of the shared one: they run beside the others. The properties
#     are set by a file of their own, as the discovery would flatten them.
function(ombix_wine_suite target)
  cmake_parse_arguments(W "" "OWN_PREFIX" "" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(f ${CMAKE_CURRENT_BINARY_DIR}/${target}_wine.cmake)
  if(NOT W_OWN_PREFIX)
    set(W_OWN_PREFIX "^$")
  endif()
  file(WRITE ${f} "if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"wine\" FIXTURES_REQUIRED wine_prefix ENVIRONMENT \"OMBIX_SOURCE_DIR=${OMBIX_SOURCE_ROOT};OMBIX_WINE_ROOT=${PROJECT_BINARY_DIR}/wine\")
  foreach(t IN LISTS ${target}_TESTS)
    if(NOT t MATCHES \"${W_OWN_PREFIX}\")
      set_tests_properties(\${t} PROPERTIES RESOURCE_LOCK wine_user)
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()
