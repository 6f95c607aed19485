# Test builds of the program at three versions, each the program's libraries
# with the build's identity compiled again for it, all carrying one test key:
# an Ed25519 key pair made in the build tree by the openssl CLI, whose private
# half signs the test releases. Stripped, so that releases stay small. Each
# lies in builds/v<version>: on Linux the one program file, "ombix-app.exe";
# on Windows the two links of the program as a release carries them
# (ombix-app.exe windowed, ombix-app-cli.exe the console's) and, beside
# them, that version's release zip, builds/ombix-app-<version>-windows-amd64.zip,
# packed by the build's own rule (ombix_windows_release_zip).
set(OMBIX_TEST_KEY ${CMAKE_CURRENT_BINARY_DIR}/testkey/update.pem)
if(NOT EXISTS ${OMBIX_TEST_KEY})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/testkey)
  execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${OMBIX_TEST_KEY}
                  RESULT_VARIABLE ombix_key_rc)
  if(NOT ombix_key_rc EQUAL 0)
    message(FATAL_ERROR "openssl could not make the test update key")
  endif()
endif()
execute_process(COMMAND sh -c "openssl pkey -in '${OMBIX_TEST_KEY}' -pubout -outform DER | tail -c 32 | base64"
                OUTPUT_VARIABLE OMBIX_TEST_PUBLIC_KEY OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ombix_key_rc)
if(NOT ombix_key_rc EQUAL 0 OR NOT OMBIX_TEST_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "openssl could not give the test update key's public half")
endif()

function(ombix_test_build target version output windowed)
  if(windowed)
    add_executable(${target} WIN32 ${OMBIX_SOURCE_ROOT}/src/cmd/main.cc ${OMBIX_SOURCE_ROOT}/src/base/buildinfo.cc)
  else()
    add_executable(${target} ${OMBIX_SOURCE_ROOT}/src/cmd/main.cc ${OMBIX_SOURCE_ROOT}/src/base/buildinfo.cc)
  endif()
  target_link_libraries(${target} PRIVATE ombix_cmd)
  target_compile_definitions(${target} PRIVATE OMBIX_BUILD_VERSION="${version}"
                                               OMBIX_BUILD_UPDATE_KEY="${OMBIX_TEST_PUBLIC_KEY}")
  target_link_options(${target} PRIVATE -s)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${output}" SUFFIX ""
                                             RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/builds/v${version})
endfunction()

foreach(v 0.9.21 0.9.22 0.9.23)
  if(NOT WIN32)
    ombix_test_build(ombix_app_test_${v} ${v} "ombix-app.exe" OFF)
    continue()
  endif()
  ombix_test_build(ombix_app_test_${v} ${v} "ombix-app.exe" ON)
  ombix_test_build(ombix_app_cli_test_${v} ${v} "ombix-app-cli.exe" OFF)
  ombix_windows_release_zip(ombix_test_release_${v} ${CMAKE_CURRENT_BINARY_DIR}/builds/ombix-app-${v}-windows-amd64.zip
                            ${CMAKE_CURRENT_BINARY_DIR}/builds/v${v} ombix_app_test_${v} ombix_app_cli_test_${v})
endforeach()
