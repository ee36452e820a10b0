# The third-party libraries of the Windows build, from the prefix scripts/windows-deps.sh fills
# (LAUNCHER_WINDOWS_DEPS, set by the toolchain file), and googletest built from Debian's sources.
# The targets carry the names the Linux build gets from find_package, so the folders below link
# the same names on both systems.
if(NOT EXISTS ${LAUNCHER_WINDOWS_DEPS}/.complete)
    message(FATAL_ERROR "The Windows libraries are missing from ${LAUNCHER_WINDOWS_DEPS}; "
        "run scripts/windows-deps.sh first (scripts/test.sh does).")
endif()
# A new set of libraries (the script moved `current`) configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LAUNCHER_WINDOWS_DEPS}/versions)

# windows.h comes in through some library headers (bzlib.h); keep its min/max macros and the old
# winsock.h out of every translation unit. Windows 10 is the oldest system the launcher supports.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

# Header-only libraries of the host's Debian packages, reached through folders that hold nothing else.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${LAUNCHER_WINDOWS_DEPS}/host-include
    # Asio's Windows sockets.
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${LAUNCHER_WINDOWS_DEPS}/host-include)

# The static libraries (the prefix holds no import libraries).
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED CONFIG)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# googletest from Debian's source package, built here with the cross compiler.
if(BUILD_TESTING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
