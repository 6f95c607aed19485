# The release zip of the Windows program: both program files at the top of
# the archive, as the updater takes a release apart (it reads no other
# entry; the add-ins travel inside the program). Built with the program, as
# release/ombix-app-<version>-windows-amd64.zip in the build folder.
set(OMBIX_RELEASE_ZIP ${PROJECT_BINARY_DIR}/release/ombix-app-${OMBIX_VERSION}-windows-amd64.zip)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/release)
ombix_windows_release_zip(ombix_release_zip ${OMBIX_RELEASE_ZIP} $<TARGET_FILE_DIR:ombix-app> ombix-app ombix-app-cli)
