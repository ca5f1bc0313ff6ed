#!/usr/bin/env bash
# Times the preview page of large archives against the peers' own listings.
#   bench/preview.sh [MEMBERS]     (default 100000)
# Generates a TAR.GZ of MEMBERS small files (and ZIP and 7z copies of it), then, side by
# side, `kestravon preview` and `bsdtar -tf`, `7zz l`, `unzip -l` on each (GNU `tar -tzf` in
# place of `7zz l` for the TAR.GZ, which 7zz sees as one gzip stream). Uses hyperfine when
# installed, a plain timing loop otherwise. A format that kestravon cannot list yet
# is reported and skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
members="${1:-100000}"
runs="${KESTRAVON_BENCH_RUNS:-5}"
k="${KESTRAVON_BIN:-build/cli/kestravon}"
[ -x "$k" ] || scripts/build.sh release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== generating $members members"
python3 - "$work/big.tar.gz" "$members" <<'PY'
import io, sys, tarfile
path, n = sys.argv[1], int(sys.argv[2])
with tarfile.open(path, "w:gz", compresslevel=6, format=tarfile.GNU_FORMAT) as t:
    for i in range(n):
        if i % 1000 == 0:
            d = tarfile.TarInfo(f"dir{i // 1000:03d}")
            d.type = tarfile.DIRTYPE
            d.mode = 0o755
            t.addfile(d)
        data = (b"%d\n" % i) * (1 + i % 40)
        info = tarfile.TarInfo(f"dir{i // 1000:03d}/file-{i:06d}.txt")
        info.size = len(data)
        info.mode = 0o644
        t.addfile(info, io.BytesIO(data))
PY
mkdir "$work/tree"
tar -xzf "$work/big.tar.gz" -C "$work/tree"
(cd "$work/tree" && zip -qr -1 "$work/big.zip" . && 7zz a -bso0 -bsp0 -mx=1 "$work/big.7z" . >/dev/null)
rm -rf "$work/tree"
ls -l "$work"/big.* | awk '{print "   " $5 " bytes  " $NF}'

time_cmds() {
    if command -v hyperfine >/dev/null; then
        hyperfine --style basic --warmup 1 --runs "$runs" "$@" 2>&1 | grep -Ev '^\s*$'
    else
        for c in "$@"; do
            local start end
            start=$(date +%s.%N)
            for _ in $(seq "$runs"); do bash -c "$c" >/dev/null 2>&1; done
            end=$(date +%s.%N)
            printf '  %-60s %8.1f ms\n' "$c" "$(echo "($end - $start) * 1000 / $runs" | bc -l)"
        done
    fi
}

for f in big.tar.gz big.zip big.7z; do
    a="$work/$f"
    echo
    echo "== $f"
    if ! "$k" list "$a" >/dev/null 2>&1; then
        echo "   kestravon cannot list $f yet; skipped"
        continue
    fi
    "$k" preview "$a" -o "$work/page.html"
    echo "   page: $(wc -c <"$work/page.html") bytes, $(grep -o '<tr>' "$work/page.html" | wc -l) table rows"
    cmds=("$k preview $a -o /dev/null" "bsdtar -tf $a")
    case "$f" in
        *.7z) cmds+=("7zz l $a") ;;
        *.zip) cmds+=("7zz l $a" "unzip -l $a") ;;
        *) cmds+=("tar -tzf $a") ;;
    esac
    time_cmds "${cmds[@]}"
done
