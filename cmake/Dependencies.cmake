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
# Optional: one-pass Deflate of small ZIP members; zlib's streaming encoder does all without it.
pkg_check_modules(LIBDEFLATE QUIET IMPORTED_TARGET libdeflate)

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
