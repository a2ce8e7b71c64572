# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (the posix thread model,
# which std::thread and std::mutex need). Used by scripts/build-windows for our own tree
# and by scripts/windows-libs for the libraries it links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELORA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELORA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELORA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries come from the compiler's own root and the cross-built libraries
# (CMAKE_PREFIX_PATH); programs run at build time are the machine's own.
# VELORA_WINLIBS (from the environment, so every try_compile sees it too) is the folder
# scripts/windows-libs printed.
set(CMAKE_FIND_ROOT_PATH /usr/${VELORA_MINGW_TRIPLE})
if(DEFINED ENV{VELORA_WINLIBS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{VELORA_WINLIBS})
  set(CMAKE_PREFIX_PATH /)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained executable each: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
