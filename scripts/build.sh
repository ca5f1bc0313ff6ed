#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   build/          g++, the product build
#   scripts/build.sh asan      build-asan/     g++ with AddressSanitizer and UBSan
#   scripts/build.sh libcxx    build-libcxx/   clang with libc++, warnings as errors
#   scripts/build.sh fuzz      build-fuzz/     clang with libFuzzer
#   scripts/build.sh tsan      build-tsan/     g++ with ThreadSanitizer
#   scripts/build.sh fuzzfast  build-fuzzfast/ clang with libFuzzer only (long fuzz runs)
# Targets named after the flavour are built alone (scripts/build.sh tsan kestravon_thread_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
shift || true
jobs="${KESTRAVON_JOBS:-$(nproc)}"
case "$flavour" in
  release) dir=build;        args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan;   args=(-DCMAKE_BUILD_TYPE=Debug -DKESTRAVON_SANITIZE=ON) ;;
  libcxx)  dir=build-libcxx; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                   "-DCMAKE_CXX_FLAGS=-stdlib=libc++" "-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++"
                                   "-DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++"
                                   -DKESTRAVON_WERROR=ON -DKESTRAVON_GTEST_FROM_SOURCE=ON
                                   -DKESTRAVON_RAR_ENGINE=libarchive) ;;
  fuzz)    dir=build-fuzz;   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                   -DKESTRAVON_FUZZ=ON) ;;
  fuzzfast) dir=build-fuzzfast; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                                   -DKESTRAVON_FUZZ=ON -DKESTRAVON_FUZZ_SANITIZE=OFF) ;;
  tsan)    dir=build-tsan;   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVON_TSAN=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# A compiler cache, where one is installed, lets several checkouts share their objects.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd)")}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
