# The release zip of the Windows program: both program files at the top of
# the archive, as the updater takes a release apart (it reads no other
# entry; the add-ins travel inside the program). Built with the program, as
# release/ombix-app-<version>-windows-amd64.zip in the build folder.
set(OMBIX_RELEASE_ZIP ${PROJECT_BINARY_DIR}/release/ombix-app-${OMBIX_VERSION}-windows-amd64.zip)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/release/files)
add_custom_command(OUTPUT ${OMBIX_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ombix-app> ${PROJECT_BINARY_DIR}/release/files/ombix-app.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ombix-app-cli> ${PROJECT_BINARY_DIR}/release/files/ombix-app-cli.exe
  COMMAND ${CMAKE_COMMAND} -E rm -f ${OMBIX_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${OMBIX_RELEASE_ZIP} --format=zip ombix-app.exe ombix-app-cli.exe
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/release/files
  DEPENDS ombix-app ombix-app-cli
  COMMENT "Packing the release zip of ${OMBIX_VERSION}" VERBATIM)
add_custom_target(ombix_release_zip ALL DEPENDS ${OMBIX_RELEASE_ZIP})
