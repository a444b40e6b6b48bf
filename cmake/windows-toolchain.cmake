# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model (the win32 model
# has no std::mutex, std::condition_variable or atomic waits).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RETRACE_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${RETRACE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RETRACE_MINGW}-g++-posix)
set(CMAKE_AR ${RETRACE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${RETRACE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_RC_COMPILER ${RETRACE_MINGW}-windres)
set(CMAKE_STRIP ${RETRACE_MINGW}-strip CACHE FILEPATH "")

# The libraries built by scripts/build-windows-deps.sh.
if(NOT RETRACE_WINDOWS_PREFIX)
  set(RETRACE_WINDOWS_PREFIX ${CMAKE_BINARY_DIR}/deps/install)
endif()
set(RETRACE_WINDOWS_PREFIX ${RETRACE_WINDOWS_PREFIX} CACHE PATH "The Windows libraries' prefix")
set(CMAKE_FIND_ROOT_PATH /usr/${RETRACE_MINGW} ${RETRACE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through wine, in a prefix inside the build tree.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
endif()
