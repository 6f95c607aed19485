# Cross-builds the Windows edition (64-bit, posix threads) with Debian's
# mingw-w64, and runs what it builds under Wine. The runtime is linked in
# statically, so that every .exe runs on its own, with no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMBIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBIX_MINGW}-windres)
set(CMAKE_AR ${OMBIX_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${OMBIX_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries and headers come from the target's root and the cross-built
# dependencies (OMBIX_WINDEPS, found by the top-level list), never from the
# machine's own; programs run here are the machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${OMBIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program the build runs (tests, their discovery) goes through Wine,
# in a prefix and with a home folder of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
