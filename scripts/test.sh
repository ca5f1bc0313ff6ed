#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the release build, the
# sanitizer build and the clang/libc++ build, runs the thread tests under ThreadSanitizer, and
# runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_suite() {
  local flavour="$1" dir="$2"
  echo "== $flavour: build"
  scripts/build.sh "$flavour"
  echo "== $flavour: tests"
  (cd "$dir" && ctest --output-on-failure -j "${KESTRAVON_JOBS:-$(nproc)}" --timeout 900)
}

run_suite release build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite asan build-asan
run_suite libcxx build-libcxx

# ThreadSanitizer over the tests that run operations on many threads at once; only their own
# small executable is built in this flavour.
echo "== tsan: build (thread tests)"
scripts/build.sh tsan kestravon_thread_tests
echo "== tsan: thread tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp" \
  build-tsan/tests/kestravon_thread_tests

echo "== fuzz: build"
scripts/build.sh fuzz
scripts/fuzz.sh "${KESTRAVON_FUZZ_SECONDS:-20}"
echo "== all test suites passed"
