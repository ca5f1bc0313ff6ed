#!/usr/bin/env bash
# Runs the libFuzzer targets; a finding (crash, assertion, timeout, out-of-memory, leak) fails the run.
#
#   scripts/fuzz.sh [SECONDS]              every target for SECONDS (default 20) on the ASan + UBSan
#                                          build (build-fuzz/), as scripts/test.sh does
#   scripts/fuzz.sh --runs N [TARGET ...]  long runs: each target (all when none is named; "zip" or
#                                          "fuzz_zip") for N executions on the build without ASan
#                                          (build-fuzzfast/, several times the pace), then its grown
#                                          corpus replayed once on the ASan + UBSan build, which sees
#                                          the memory errors that do not crash the fast build.
#                                          Builds both flavours first. KESTRAVON_FUZZ_MAX_SECONDS caps
#                                          each run's time: a run cut short prints its figures and
#                                          says so. Each run's figures are appended to
#                                          build-fuzz/long-runs.txt.
#
# Both modes grow the same corpus (build-fuzz/corpus/NAME) from fuzz/seeds/NAME; a finding's input is
# written to build-fuzz/NAME-crash-... (or -timeout-, -oom-, -leak-).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=""
if [ "${1:-}" = "--runs" ]; then
  runs="${2:-}"
  [[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/fuzz.sh --runs N [TARGET ...]" >&2; exit 2; }
  shift 2
  requested=("$@")
else
  seconds="${1:-20}"
  [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2; }
fi

# allocator_may_return_null and max_allocation_size_mb: a malloc() of 2 GiB or more returns
# NULL, as the system allocator does when it cannot give the memory, instead of aborting. The
# system libraries behind the RAR engine ask for sizes read from damaged headers (2^64-3,
# several GiB) and fail cleanly on NULL; the release build's peak memory stays flat on such
# inputs. Our own code allocates with new, which still aborts on any such request. libFuzzer's
# own malloc limit sits above that one, so that such a request gets its NULL instead of being
# counted as a finding (the UnRAR library asks for a 2 GiB dictionary that a header states).
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=2047
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
common=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=4096)

# The targets that write files do so under TMPDIR: a memory file system makes each run
# many times faster than a disk.
if [ -z "${KESTRAVON_FUZZ_TMP:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  KESTRAVON_FUZZ_TMP=$(mktemp -d /dev/shm/kestravon-fuzz-XXXXXX)
  trap 'rm -rf "$KESTRAVON_FUZZ_TMP"' EXIT
fi
[ -n "${KESTRAVON_FUZZ_TMP:-}" ] && export TMPDIR="$KESTRAVON_FUZZ_TMP"

# Sets corpus and inputs (the corpus folder, then the seeds where there are some) for target $1.
inputs_of() {
  corpus="build-fuzz/corpus/$1"
  mkdir -p "$corpus"
  inputs=("$corpus")
  [ -d "fuzz/seeds/${1#fuzz_}" ] && inputs+=("fuzz/seeds/${1#fuzz_}")
  return 0
}

# The value of libFuzzer's final statistic $1 in log $2, or "?".
stat_of() {
  local v
  v=$(sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" "$2" | tail -1)
  echo "${v:-?}"
}

# The field $1 (cov, ft, corp) of the last status line in log $2, or "?".
status_of() {
  local v
  v=$(grep -E "^#[0-9]+" "$2" | tail -1 | sed -n "s/.* $1: \([^ ]*\).*/\1/p")
  echo "${v:-?}"
}

# Runs the command after $1 with its output in log $1; on failure shows the log's end.
run_logged() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 && return 0
  tail -40 "$log"
  return 1
}

shopt -s nullglob
passed=0
failed=0

if [ -z "$runs" ]; then
  targets=(build-fuzz/fuzz/fuzz_*)
  [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }
  for t in "${targets[@]}"; do
    [ -x "$t" ] || continue
    name=$(basename "$t")
    inputs_of "$name"
    log="build-fuzz/$name.log"
    echo "-- $name (${seconds}s)"
    if run_logged "$log" "$t" -max_total_time="$seconds" "${common[@]}" -artifact_prefix="build-fuzz/$name-" \
         "${inputs[@]}"; then
      grep -E "^#[0-9]+.*DONE" "$log" | tail -1 || true
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

scripts/build.sh fuzzfast
scripts/build.sh fuzz
names=()
if [ ${#requested[@]} -eq 0 ]; then
  for t in build-fuzzfast/fuzz/fuzz_*; do [ -x "$t" ] && names+=("$(basename "$t")"); done
else
  for r in "${requested[@]}"; do
    n="fuzz_${r#fuzz_}"
    [ -x "build-fuzzfast/fuzz/$n" ] || { echo "no fuzz target $n" >&2; exit 2; }
    names+=("$n")
  done
fi
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "?")
summary=build-fuzz/long-runs.txt
for name in "${names[@]}"; do
  inputs_of "$name"
  limit=()
  [ -n "${KESTRAVON_FUZZ_MAX_SECONDS:-}" ] && limit=(-max_total_time="$KESTRAVON_FUZZ_MAX_SECONDS")
  log="build-fuzz/$name.long.log"
  echo "-- $name: $runs executions (fast build), started $(date -u '+%F %T') UTC"
  start=$SECONDS
  clean=1
  outcome="no finding"
  if ! run_logged "$log" build-fuzzfast/fuzz/"$name" -runs="$runs" "${limit[@]}" "${common[@]}" \
         -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" "${inputs[@]}"; then
    clean=0
    outcome="FINDING (see $log)"
  fi
  elapsed=$((SECONDS - start))
  done_runs=$(stat_of number_of_executed_units "$log")
  if [ "$clean" = 1 ] && { [ "$done_runs" = "?" ] || [ "$done_runs" -lt "$runs" ]; }; then
    outcome="no finding, stopped short at the time limit"
  fi
  # The replay runs every input once, so its figures show what the grown corpus reaches under
  # instrumentation; its exit status is the only thing that matters.
  replay_log="build-fuzz/$name.replay.log"
  replay="clean"
  if ! run_logged "$replay_log" build-fuzz/fuzz/"$name" -runs=0 "${common[@]}" \
         -artifact_prefix="build-fuzz/$name-replay-" "${inputs[@]}"; then
    clean=0
    replay="FINDING (see $replay_log)"
  fi
  line="$(date -u '+%F %T') UTC  $name at $commit: $done_runs of $runs executions in ${elapsed}s"
  line+=" ($(stat_of average_exec_per_sec "$log")/s)"
  line+=", cov $(status_of cov "$log"), ft $(status_of ft "$log"), corpus $(status_of corp "$log")"
  line+=", peak RSS $(stat_of peak_rss_mb "$log") MB; $outcome; ASan + UBSan replay: $replay"
  echo "$line"
  echo "$line" >>"$summary"
  if [ "$clean" = 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz (long): $passed passed, $failed failed; figures in $summary"
[ "$failed" = 0 ]
