#!/usr/bin/env bash
# ZIP side by side with the peers on the same generated files:
#   list    a ZIP of many tiny members: kestravon list / preview vs unzip -l, bsdtar -tf, 7zz l
#   extract a ZIP of mixed files:       kestravon extract vs unzip, bsdtar -xf, 7zz x
#   create  the same files at level 6:  kestravon create (normal preset) vs zip -6, 7zz (Deflate, 1 thread)
# Prints seconds (best of RUNS) and our time divided by the fastest peer's.
#   MEMBERS   members of the listing archive (default 100000)
#   MIXED_MB  approximate size of the mixed corpus in MB (default 200)
#   RUNS      repetitions, the best counts (default 3)
#   KESTRAVON the command (default build/cli/kestravon)
set -euo pipefail
cd "$(dirname "$0")/.."
MEMBERS="${MEMBERS:-100000}"
MIXED_MB="${MIXED_MB:-200}"
RUNS="${RUNS:-3}"
K="${KESTRAVON:-$PWD/build/cli/kestravon}"
[ -x "$K" ] || { echo "build the command first (scripts/build.sh release)" >&2; exit 1; }
for t in unzip zip bsdtar 7zz python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestravon-bench-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Best wall-clock time of RUNS runs of a shell command, in seconds.
best() {
  local cmd="$1" b="" t s e
  for ((i = 0; i < RUNS; i++)); do
    eval "${SETUP:-true}"
    s=$(date +%s.%N)
    eval "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; exit 1; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  printf '%.3f' "$b"
}

report() {  # title ours peer1-name peer1-time ...
  local title="$1" ours="$2"
  shift 2
  local fastest="" fname=""
  printf '%-28s kestravon %8ss' "$title" "$ours"
  while [ $# -gt 0 ]; do
    printf '   %s %8ss' "$1" "$2"
    if [ -z "$fastest" ] || (($(echo "$2 < $fastest" | bc -l))); then fastest=$2; fname=$1; fi
    shift 2
  done
  printf '   ratio vs %s: %.2f\n' "$fname" "$(echo "$ours / $fastest" | bc -l)"
}

echo "generating corpora in $work ..."
python3 - "$work" "$MEMBERS" "$MIXED_MB" <<'PY'
import os, random, sys, zipfile
work, members, mixed_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(12)
# Many tiny members, as a photo library or a source tree would give.
with zipfile.ZipFile(os.path.join(work, "many.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(members):
        z.writestr(f"d{i // 1000:03d}/file{i:06d}.txt", f"member {i}\n")
# Mixed files: text, binary noise, a few large ones and many small ones.
root = os.path.join(work, "mixed")
words = [("".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9)))) for _ in range(5000)]
budget = mixed_mb * 1024 * 1024
made = 0
i = 0
while made < budget:
    kind = i % 10
    d = os.path.join(root, f"dir{i % 37:02d}")
    os.makedirs(d, exist_ok=True)
    if kind < 6:    # small text
        n = random.randint(200, 40000)
        data = (" ".join(random.choices(words, k=n // 5))).encode()[:n]
        name = f"note{i}.txt"
    elif kind < 8:  # incompressible
        n = random.randint(10000, 2000000)
        data = os.urandom(n)
        name = f"blob{i}.bin"
    elif kind == 8: # large log
        n = 8 * 1024 * 1024
        line = " ".join(random.choices(words, k=12)) + "\n"
        data = (line * (n // len(line) + 1)).encode()[:n]
        name = f"big{i}.log"
    else:           # empty
        data = b""
        name = f"empty{i}"
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
    made += len(data)
    i += 1
PY
(cd "$work" && zip -qr -6 mixed.zip mixed)
echo "listing archive: $MEMBERS members, $(du -h "$work/many.zip" | cut -f1); mixed corpus: $(du -sh "$work/mixed" | cut -f1) in $(find "$work/mixed" -type f | wc -l) files"
echo

report "list ($MEMBERS members)" \
  "$(best "'$K' list '$work/many.zip'")" \
  "unzip-l" "$(best "unzip -l '$work/many.zip'")" \
  "bsdtar-tf" "$(best "bsdtar -tf '$work/many.zip'")" \
  "7zz-l" "$(best "7zz l '$work/many.zip'")"
report "preview ($MEMBERS members)" \
  "$(best "'$K' preview '$work/many.zip' -o '$work/page.html'")" \
  "unzip-l" "$(best "unzip -l '$work/many.zip'")" \
  "7zz-l" "$(best "7zz l '$work/many.zip'")"

SETUP="rm -rf '$work/x'; mkdir '$work/x'"
report "extract (mixed)" \
  "$(best "'$K' extract '$work/mixed.zip' '$work/x'")" \
  "unzip" "$(best "unzip -q '$work/mixed.zip' -d '$work/x'")" \
  "bsdtar-xf" "$(best "bsdtar -xf '$work/mixed.zip' -C '$work/x'")" \
  "7zz-x" "$(best "7zz x -mmt=1 '$work/mixed.zip' -o'$work/x'")"

SETUP="rm -f '$work/c.zip'"
report "create level 6 (mixed)" \
  "$(best "'$K' create '$work/c.zip' '$work/mixed' --preset normal")" \
  "zip-6" "$(best "cd '$work' && zip -qr -6 c.zip mixed")" \
  "7zz-deflate" "$(best "7zz a -tzip -mm=Deflate -mx=5 -mmt=1 '$work/c.zip' '$work/mixed'")"
unset SETUP
rm -f "$work/c.zip"; "$K" create "$work/c.zip" "$work/mixed" --preset normal >/dev/null 2>&1 || true
echo
echo "sizes: zip -6 $(stat -c %s "$work/mixed.zip") bytes, kestravon $(stat -c %s "$work/c.zip") bytes"
