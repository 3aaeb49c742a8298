# Cross-builds the 64-bit Windows program with Debian's MinGW-w64 compilers (posix thread model)
# against the prefix that scripts/windows-deps sets up: Qt 5 in qt5/, zlib, OpenSSL and libsodium
# in deps/. Test programs run under Wine through scripts/wine-env, which finds their DLLs.
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW64.cmake
#
# The prefix is KIV_MINGW_PREFIX (cache variable or environment variable), by default
# ~/.cache/kiv-update/mingw64.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIV_MINGW_TRIPLET x86_64-w64-mingw32)

# The toolchain file is read again for every try_compile project, where only the variables
# listed here survive.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_MINGW_PREFIX)

if(NOT KIV_MINGW_PREFIX)
    if(DEFINED ENV{KIV_MINGW_PREFIX} AND NOT "$ENV{KIV_MINGW_PREFIX}" STREQUAL "")
        set(KIV_MINGW_PREFIX "$ENV{KIV_MINGW_PREFIX}")
    else()
        set(KIV_MINGW_PREFIX "$ENV{HOME}/.cache/kiv-update/mingw64")
    endif()
endif()
get_filename_component(KIV_MINGW_PREFIX "${KIV_MINGW_PREFIX}" ABSOLUTE)
set(KIV_MINGW_PREFIX "${KIV_MINGW_PREFIX}" CACHE PATH
    "Folder holding qt5/ and deps/ built for x86_64-w64-mingw32 (scripts/windows-deps)")
if(NOT EXISTS "${KIV_MINGW_PREFIX}/qt5/lib/cmake/Qt5Core/Qt5CoreConfig.cmake"
   OR NOT EXISTS "${KIV_MINGW_PREFIX}/deps/lib/pkgconfig/libsodium.pc")
    message(FATAL_ERROR "No MinGW-w64 prefix with Qt 5 and its libraries in ${KIV_MINGW_PREFIX}: "
                        "run scripts/windows-deps, or set KIV_MINGW_PREFIX.")
endif()

# The posix thread model's compilers, which the prefix was built with (std::thread needs it).
find_program(KIV_MINGW_CC NAMES ${KIV_MINGW_TRIPLET}-gcc-posix ${KIV_MINGW_TRIPLET}-gcc REQUIRED)
find_program(KIV_MINGW_CXX NAMES ${KIV_MINGW_TRIPLET}-g++-posix ${KIV_MINGW_TRIPLET}-g++ REQUIRED)
find_program(KIV_MINGW_WINDRES NAMES ${KIV_MINGW_TRIPLET}-windres REQUIRED)
set(CMAKE_C_COMPILER "${KIV_MINGW_CC}")
set(CMAKE_CXX_COMPILER "${KIV_MINGW_CXX}")
set(CMAKE_RC_COMPILER "${KIV_MINGW_WINDRES}")

# Libraries, headers and packages come from the prefix and the MinGW-w64 sysroot only; programs
# (moc, rcc, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${KIV_MINGW_PREFIX}/qt5" "${KIV_MINGW_PREFIX}/deps"
                         "/usr/${KIV_MINGW_TRIPLET}")
set(CMAKE_PREFIX_PATH "${KIV_MINGW_PREFIX}/qt5" "${KIV_MINGW_PREFIX}/deps")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib is linked statically from the prefix (deps/lib/libz.a), never Debian's Windows zlib1.dll.
set(ZLIB_ROOT "${KIV_MINGW_PREFIX}/deps")

# pkg-config reads the prefix's .pc files alone, never the build machine's. Their prefix line
# names the folder they were built in, so pkg-config derives it from where each file lies.
set(ENV{PKG_CONFIG_LIBDIR} "${KIV_MINGW_PREFIX}/deps/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --define-prefix CACHE STRING "Arguments to supply to pkg-config")

# ctest runs the .exe tests under Wine, with WINEPATH naming the folders of their DLLs.
get_filename_component(KIV_WINE_ENV "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "KIV_MINGW_PREFIX=${KIV_MINGW_PREFIX}"
                                  "${KIV_WINE_ENV}" wine)
