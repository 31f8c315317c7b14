# 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the posix thread model, which
# std::thread and std::mutex need). Everything links the compiler's runtime and winpthread statically, so
# that the programs and DLLs need nothing beyond Windows' own DLLs and ours.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(qv_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${qv_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${qv_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${qv_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${qv_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine when it is there (Debian's wine64 installs the loader outside PATH).
find_program(QV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QV_WINE64}")
endif()
