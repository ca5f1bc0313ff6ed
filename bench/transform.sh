#!/usr/bin/env bash
# Side-by-side timings of the byte-level transformations against the system's own tools:
#   kestravon sha256       vs  sha256sum, openssl dgst -sha256
#   kestravon split        vs  split -b
#   kestravon join         vs  cat
#
# Usage: bench/transform.sh [SIZE_MB] [PART_MB]
#   SIZE_MB  size of the test file in MiB (default 2048, the figure the results quote)
#   PART_MB  part size for split in MiB (default 256)
# Environment:
#   KESTRAVON   the command to measure (default build/cli/kestravon)
#   BENCH_DIR   where the scratch folder goes (default the system's temporary location);
#               it needs about 3 x SIZE_MB of free space
#   RUNS        timed runs per command; the best is reported (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb="${1:-2048}"
part_mb="${2:-256}"
runs="${RUNS:-3}"
kv="$(realpath "${KESTRAVON:-build/cli/kestravon}")"
[ -x "$kv" ] || { echo "no kestravon command at $kv; build it first (scripts/build.sh release)" >&2; exit 1; }
for t in sha256sum openssl split cat cmp; do
  command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }
done

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestravon-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
# best_of CMD...: runs CMD $runs times, prints the best wall time in seconds.
best_of() {
  local best="" t0 t1 d
  for ((i = 0; i < runs; i++)); do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    d=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
  done
  printf '%.3f' "$best"
}
row() {  # name seconds
  printf '  %-34s %8.3f s  %8.1f MiB/s\n' "$1" "$2" "$(echo "$size_mb / $2" | bc -l)"
}

echo "kestravon transform benchmark: ${size_mb} MiB file, ${part_mb} MiB parts, best of ${runs}"
echo "  cpu: $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//') ($(nproc) cores)"
echo "  openssl: $(openssl version)"

echo "writing the test file..."
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >big
cat big >/dev/null  # into the page cache, so every command starts warm

echo "sha256"
ours=$("$kv" sha256 big | cut -c1-64)
theirs=$(sha256sum big | cut -c1-64)
ossl=$(openssl dgst -sha256 -r big | cut -c1-64)
if [ "$ours" != "$theirs" ] || [ "$ours" != "$ossl" ]; then
  echo "digests differ: kestravon $ours, sha256sum $theirs, openssl $ossl" >&2
  exit 1
fi
row "kestravon sha256" "$(best_of "$kv" sha256 big)"
row "sha256sum" "$(best_of sha256sum big)"
row "openssl dgst -sha256" "$(best_of openssl dgst -sha256 big)"

echo "split (${part_mb} MiB parts)"
kv_split() { rm -f big.[0-9][0-9][0-9]*; "$kv" split big "${part_mb}M"; }
gnu_split() { rm -f gnu.[0-9][0-9][0-9]*; split -b "${part_mb}M" -d -a 3 big gnu.; }
row "kestravon split" "$(best_of kv_split)"
row "split -b" "$(best_of gnu_split)"
rm -f gnu.[0-9][0-9][0-9]*

echo "join"
kv_join() { rm -f joined; "$kv" join big.001 joined; }
cat_join() { rm -f joined; cat big.[0-9][0-9][0-9]* >joined; }
row "kestravon join" "$(best_of kv_join)"
cmp -s big joined || { echo "kestravon join differs from the source" >&2; exit 1; }
row "cat" "$(best_of cat_join)"
cmp -s big joined || { echo "cat differs from the source" >&2; exit 1; }
