#!/usr/bin/env bash
# 7z side by side: this engine (through the kestravon command), 7zz single-threaded with one
# block per file, and bsdtar. Lists, extracts and creates a generated corpus of mixed files.
#   bench/sevenz.sh [SIZE_MB]        (default 128; the corpus is about that large)
# Needs a release build (scripts/build.sh release). Prints seconds, ratios to 7zz and sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb="${1:-128}"
bin="${KESTRAVON_BIN:-build/cli/kestravon}"
[ -x "$bin" ] || { echo "build the command first: scripts/build.sh release" >&2; exit 2; }
for tool in 7zz bsdtar python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-sevenz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"

# Mixed corpus: log-like text (compresses well), incompressible bytes, executables, and
# many small source-like files.
python3 - "$corpus" "$size_mb" <<'PY'
import os, random, shutil, sys
root, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
budget = size_mb * 1024 * 1024
os.makedirs(root)
def put(rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
words = [w.encode() for w in "alpha beta gamma delta error warning request user id time value ok failed".split()]
# 40 % text logs in files of 1-8 MB
used, i = 0, 0
while used < budget * 0.4:
    n = min(rng.randint(1, 8) * 1024 * 1024, budget // 16)
    lines = []
    total = 0
    while total < n:
        line = b"2026-12-14T07:%02d:%02d " % (rng.randint(0, 59), rng.randint(0, 59)) + b" ".join(rng.choice(words) for _ in range(rng.randint(4, 12))) + b" %d\n" % rng.randint(0, 10**6)
        lines.append(line)
        total += len(line)
    put("logs/log%03d.txt" % i, b"".join(lines))
    used += total; i += 1
# 30 % incompressible
start = used
while used - start < budget * 0.3:
    n = min(rng.randint(1, 16) * 1024 * 1024, budget // 12)
    put("media/blob%03d.bin" % i, os.urandom(n))
    used += n; i += 1
# 15 % executables from the system
start = used
os.makedirs(os.path.join(root, "bin"))
for name in sorted(os.listdir("/usr/bin")):
    p = os.path.join("/usr/bin", name)
    if used - start >= budget * 0.15: break
    if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) < budget // 20:
        shutil.copyfile(p, os.path.join(root, "bin", name))
        used += os.path.getsize(p)
# the rest: many small files
k = 0
while used < budget:
    body = b"\n".join(b"    int v%d = compute(%d, %d);" % (j, rng.randint(0, 99), rng.randint(0, 99)) for j in range(rng.randint(5, 200)))
    put("src/m%02d/f%05d.c" % (k % 50, k), body)
    used += len(body); k += 1
PY
corpus_bytes=$(du -sb "$corpus" | cut -f1)
files=$(find "$corpus" -type f | wc -l)
echo "corpus: $files files, $corpus_bytes bytes"

t() {  # seconds taken by a command
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; exit 1; }
    e=$(date +%s.%N)
    python3 -c "print(f'{$e - $s:.2f}')"
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 > 0 else '-')"; }

cd "$work"
declare -A create list extract size
create[kestravon]=$(t "$OLDPWD/$bin" create k.7z corpus --format 7z --preset normal)
create[7zz]=$(t 7zz a -t7z -mmt=1 -ms=off -mx=5 -bd z.7z corpus)
create[bsdtar]=$(t bsdtar --format 7zip --options 7zip:compression=lzma2,7zip:compression-level=6 -cf b.7z corpus)
size[kestravon]=$(stat -c %s k.7z); size[7zz]=$(stat -c %s z.7z); size[bsdtar]=$(stat -c %s b.7z)

list[kestravon]=$(t "$OLDPWD/$bin" list z.7z)
list[7zz]=$(t 7zz l z.7z)
list[bsdtar]=$(t bsdtar -tf z.7z)

extract[kestravon]=$(t "$OLDPWD/$bin" extract z.7z xk)
extract[7zz]=$(t 7zz x -mmt=1 -bd -oxz z.7z)
extract[bsdtar]=$(mkdir xb && t bsdtar -xf z.7z -C xb)
diff -r corpus xk/corpus >/dev/null || { echo "extracted tree differs from the corpus" >&2; exit 1; }

printf '\n%-10s %10s %10s %10s   %s\n' "" kestravon 7zz bsdtar "kestravon/7zz"
for op in create list extract; do
    declare -n m=$op
    printf '%-10s %9ss %9ss %9ss   %s\n' "$op" "${m[kestravon]}" "${m[7zz]}" "${m[bsdtar]}" "$(ratio "${m[kestravon]}" "${m[7zz]}")"
done
printf '%-10s %10s %10s %10s   %s\n' "size" "${size[kestravon]}" "${size[7zz]}" "${size[bsdtar]}" "$(ratio "${size[kestravon]}" "${size[7zz]}")"
echo "(list and extract read the archive 7zz wrote; bsdtar writes one solid block)"
