# Cross-build for 32-bit Windows with mingw-w64 (the posix-threads variant,
# which has std::mutex and std::thread). Programs built here run under wine
# through wine-run.sh, so CTest can run the tests on this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(OXAPLW_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${OXAPLW_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OXAPLW_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OXAPLW_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${OXAPLW_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for the target")

# Headers and libraries come from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OXAPLW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
