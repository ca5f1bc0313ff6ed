#!/usr/bin/env bash
# Extraction speed of the methods with hand-written decoders, side by side with 7zz on the
# same archives (7zz x -mmt=1):
#   zip-deflate64   ZIP, Deflate64, level 9
#   zip-ppmd        ZIP, PPMd order 8, 16 MB model
#   7z-ppmd         7z, PPMd order 6, 16 MB model
#   7z-bcj2         7z, BCJ2 with LZMA on an executable
# Prints seconds (best of RUNS) and our time divided by 7zz's.
#   SIZE_MB   approximate size of the corpus in MB (default 32)
#   RUNS      repetitions, the best counts (default 3)
#   KESTRAVON the command (default build/cli/kestravon)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MB="${SIZE_MB:-32}"
RUNS="${RUNS:-3}"
K="${KESTRAVON:-$PWD/build/cli/kestravon}"
[ -x "$K" ] || { echo "build the command first (scripts/build.sh release)" >&2; exit 1; }
for t in 7zz python3 bc; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestravon-bench-methods.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Best wall-clock time of RUNS runs of a shell command, in seconds; empty when it fails.
best() {
  local cmd="$1" b="" t s e
  for ((i = 0; i < RUNS; i++)); do
    rm -rf "$work/out"
    s=$(date +%s.%N)
    eval "$cmd" >/dev/null 2>&1 || return 1
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  printf '%.3f' "$b"
}

echo "generating a ${SIZE_MB} MB corpus in $work ..."
mkdir -p "$work/src"
python3 - "$work/src" "$SIZE_MB" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
random.seed(9)
words = ["archive", "stream", "decoder", "model", "context", "symbol", "window", "branch", "table", "index"]
with open(os.path.join(root, "text.txt"), "w") as f:
    n = 0
    while n < mb * 1024 * 1024 // 2:
        line = " ".join(random.choice(words) + str(random.randint(0, 999)) for _ in range(12)) + "\n"
        f.write(line)
        n += len(line)
PY
# The other half: copies of the 7zz executable, which is real x86 code.
copies=$(( (SIZE_MB / 2 + 1) / 3 + 1 ))
# (head closes the pipe early on purpose; the writer's SIGPIPE is not a failure.)
{ for ((i = 0; i < copies; i++)); do cat "$(command -v 7zz)"; done | head -c $((SIZE_MB * 1024 * 1024 / 2)) > "$work/src/code.bin"; } || true

(cd "$work/src" && 7zz a -tzip -mm=Deflate64 -mx=9 ../deflate64.zip . >/dev/null)
(cd "$work/src" && 7zz a -tzip -mm=PPMd -mo=8 -mmem=16m ../ppmd.zip . >/dev/null)
(cd "$work/src" && 7zz a -t7z -m0=PPMd:o=6:mem=16m -mf=off ../ppmd.7z . >/dev/null)
(cd "$work/src" && 7zz a -t7z -m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 -mb0:1 -mb0s1:2 -mb0s2:3 ../bcj2.7z code.bin >/dev/null)

printf '%-16s %10s %10s %8s\n' archive kestravon 7zz ratio
for a in deflate64.zip ppmd.zip ppmd.7z bcj2.7z; do
  peer=$(best "7zz x -mmt=1 -y -o'$work/out' '$work/$a'") || { echo "$a: 7zz failed" >&2; continue; }
  if ours=$(best "'$K' extract '$work/$a' '$work/out'"); then
    printf '%-16s %9ss %9ss %8.2f\n' "$a" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
  else
    printf '%-16s %10s %9ss %8s\n' "$a" "fails" "$peer" "-"
  fi
done
