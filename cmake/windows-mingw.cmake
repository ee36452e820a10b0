# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, so that
# std::thread and Asio's runtime work) and runs the resulting programs under Wine.
#
# The third-party libraries come from LAUNCHER_WINDOWS_DEPS, the prefix scripts/windows-deps.sh
# fills (by default the current one in the user's cache); the MinGW runtime and every library
# are linked statically, so each .exe imports system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LAUNCHER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LAUNCHER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LAUNCHER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LAUNCHER_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${LAUNCHER_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${LAUNCHER_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT DEFINED LAUNCHER_WINDOWS_DEPS)
    if(DEFINED ENV{LAUNCHER_WINDOWS_DEPS})
        set(LAUNCHER_WINDOWS_DEPS $ENV{LAUNCHER_WINDOWS_DEPS})
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
        set(LAUNCHER_WINDOWS_DEPS $ENV{XDG_CACHE_HOME}/tidewell-launcher/windows-deps/current)
    else()
        set(LAUNCHER_WINDOWS_DEPS $ENV{HOME}/.cache/tidewell-launcher/windows-deps/current)
    endif()
endif()
set(LAUNCHER_WINDOWS_DEPS ${LAUNCHER_WINDOWS_DEPS} CACHE PATH "Prefix of the Windows third-party libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WINDOWS_DEPS)

# Only the target's own folders are searched for libraries, headers and packages; the host's
# /usr/include never reaches the cross compiler. The deps prefix comes first so that its static
# libraries win over MinGW's import libraries (zlib ships both).
set(CMAKE_FIND_ROOT_PATH ${LAUNCHER_WINDOWS_DEPS} /usr/${LAUNCHER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${LAUNCHER_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One file for the player: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The programs run under Wine, in a private prefix inside the build tree (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
