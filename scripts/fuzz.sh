#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each on its seed corpus; a finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }
# The targets that write files do so under TMPDIR: a memory file system makes each run
# many times faster than a disk.
if [ -z "${KESTRAVON_FUZZ_TMP:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  KESTRAVON_FUZZ_TMP=$(mktemp -d /dev/shm/kestravon-fuzz-XXXXXX)
  trap 'rm -rf "$KESTRAVON_FUZZ_TMP"' EXIT
fi
[ -n "${KESTRAVON_FUZZ_TMP:-}" ] && export TMPDIR="$KESTRAVON_FUZZ_TMP"
passed=0
failed=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  log="build-fuzz/$name.log"
  echo "-- $name (${seconds}s)"
  # allocator_may_return_null and max_allocation_size_mb: a malloc() of more than 2 GiB returns
  # NULL, as the system allocator does when it cannot give the memory, instead of aborting. The
  # system libraries behind the RAR engine ask for sizes read from damaged headers (2^64-3,
  # several GiB) and fail cleanly on NULL; the release build's peak memory stays flat on such
  # inputs. Our own code allocates with new, which still aborts on any such request.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=2048 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -artifact_prefix="build-fuzz/$name-" "${args[@]}" >"$log" 2>&1; then
    grep -E "^#[0-9]+.*DONE" "$log" | tail -1 || true
    passed=$((passed + 1))
  else
    tail -40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
