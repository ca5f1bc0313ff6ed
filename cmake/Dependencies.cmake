# Every dependency through its CMake package or pkg-config, so that the same files work with
# Debian's packages and with Homebrew's prefix on macOS.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Optional: a faster inflate for gzip and ZIP Deflate; zlib does the work without it.
pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
# Optional: one-pass Deflate of small ZIP members and of the pieces of parallel Deflate;
# zlib does all of it without it.
pkg_check_modules(LIBDEFLATE QUIET IMPORTED_TARGET libdeflate)

# The RAR engine: the UnRAR library where it is installed (Debian's libunrar-dev), libarchive's
# RAR readers otherwise. The library is built against libstdc++, so a libc++ build takes
# libarchive unless told otherwise.
set(KESTRAVON_RAR_ENGINE "auto" CACHE STRING "RAR engine: auto, unrar or libarchive")
set_property(CACHE KESTRAVON_RAR_ENGINE PROPERTY STRINGS auto unrar libarchive)
find_path(UNRAR_INCLUDE_DIR unrar/dll.hpp)
find_library(UNRAR_LIBRARY NAMES unrar)
if(KESTRAVON_RAR_ENGINE STREQUAL "auto")
  if(UNRAR_INCLUDE_DIR AND UNRAR_LIBRARY AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    set(KESTRAVON_RAR_ENGINE_USED unrar)
  else()
    set(KESTRAVON_RAR_ENGINE_USED libarchive)
  endif()
elseif(KESTRAVON_RAR_ENGINE STREQUAL "unrar")
  if(NOT UNRAR_INCLUDE_DIR OR NOT UNRAR_LIBRARY)
    message(FATAL_ERROR "KESTRAVON_RAR_ENGINE=unrar, but the UnRAR library (unrar/dll.hpp, libunrar) is not found")
  endif()
  set(KESTRAVON_RAR_ENGINE_USED unrar)
elseif(KESTRAVON_RAR_ENGINE STREQUAL "libarchive")
  set(KESTRAVON_RAR_ENGINE_USED libarchive)
else()
  message(FATAL_ERROR "KESTRAVON_RAR_ENGINE must be auto, unrar or libarchive, not ${KESTRAVON_RAR_ENGINE}")
endif()
message(STATUS "RAR engine: ${KESTRAVON_RAR_ENGINE_USED}")

# Header-only libraries. tl::expected is part of the public C++ header (Result<T>), so the
# installed package declares it: the CMake package finds it again, the pkg-config file names
# its include folder when that is not one the compiler searches anyway.
find_package(tl-expected CONFIG QUIET)
find_path(KESTRAVON_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)
add_library(kestravon_expected INTERFACE)
if(tl-expected_FOUND)
  target_link_libraries(kestravon_expected INTERFACE tl::expected)
else()
  target_include_directories(kestravon_expected INTERFACE $<BUILD_INTERFACE:${KESTRAVON_EXPECTED_INCLUDE}>
                                                          $<INSTALL_INTERFACE:${KESTRAVON_EXPECTED_INCLUDE}>)
endif()
find_path(KESTRAVON_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)
find_path(KESTRAVON_JSON_INCLUDE nlohmann/json.hpp REQUIRED)

# iconv is part of the C library on Linux; macOS links libiconv.
set(KESTRAVON_ICONV "")
if(APPLE)
  find_library(ICONV_LIBRARY iconv REQUIRED)
  set(KESTRAVON_ICONV ${ICONV_LIBRARY})
endif()

if(KESTRAVON_TESTS AND NOT KESTRAVON_FUZZ)
  if(KESTRAVON_GTEST_FROM_SOURCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    if(NOT TARGET GTest::gmock)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
