#!/usr/bin/env bash
# Generates the benchmark corpus and the peers' archives of it, once: whatever is already
# present (from an earlier run with the same scale and seed) is kept. bench/run.sh calls it;
# it can also run on its own. Settings: see bench/common.sh.
#
# Made under the work folder:
#   bin/corpus, bin/runstat                  the generator and the per-run timer (bench/*.cpp)
#   scale-S-seed-N/corpus/mixed/             ~10,000 files in nested folders, a few large files
#   scale-S-seed-N/data/big.bin, small.bin   the "2 GB" file and its first "100 MB" (below
#                                            large-B/ when KESTRAVON_BENCH_BIG_SCALE=B differs)
#   scale-S-seed-N/archives/                 mixed.{zip,ns.7z,s.7z,tar.gz,tar.xz,tar.zst,tar.bz2,ns.rar,s.rar},
#                                            mixed.mt.tar.xz (xz blocks of 24 MiB),
#                                            big.* and small.* (zip, 7z, tar.zst)
#   tiny-COUNT-seed-N/tiny/                  the folder of tiny files
#   tiny-COUNT-seed-N/tiny.{zip,7z,tar.gz,rar}   its archives
#   bulk-S-seed-N/corpus/bulk/               the bulk corpus (~1.2 GB at its scale 1: ~3,000
#                                            files and five large files), only with
#                                            KESTRAVON_BENCH_BULK=1 (run.sh sets it when a
#                                            bulk row is selected)
#   bulk-S-seed-N/archives/                  bulk.{zip,ns.7z,s.7z,tar.gz,tar.xz,tar.zst,tar.bz2}
#                                            by the peers' parallel modes (4 threads)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

for t in g++ zip 7zz tar gzip xz zstd bzip2; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing (KESTRAVON_BENCH_SETUP=1 scripts/setup.sh)" >&2; exit 2; }
done

say() { echo "corpus: $*" >&2; }

# The two helper programs, rebuilt when their source changes.
mkdir -p "$BIN"
for p in corpus runstat; do
  src="$bench_root/bench/$p.cpp"
  if [ ! -x "$BIN/$p" ] || [ "$src" -nt "$BIN/$p" ]; then
    say "building $p"
    libs=()
    [ "$p" = corpus ] && libs=(-lz)
    g++ -std=c++20 -O2 -Wall -o "$BIN/$p.tmp" "$src" "${libs[@]}"
    mv "$BIN/$p.tmp" "$BIN/$p"
  fi
done

# make TARGET DESCRIPTION COMMAND...: runs COMMAND (which writes "$tmp") unless TARGET exists,
# then moves the result into place, so that an interrupted run leaves nothing half made.
make_once() {
  local target="$1" what="$2"
  shift 2
  [ -e "$target" ] && return 0
  say "$what"
  tmp="$target.part"
  rm -rf "$tmp"
  "$@"
  mv "$tmp" "$target"
}

mkdir -p "$S/corpus" "$S/data" "$A" "$T" "$L/data" "$L/archives"

make_once "$S/corpus/mixed.done" "mixed corpus (scale $SCALE)" bash -c '
  set -e; rm -rf "$0/mixed"; "$1" mixed "$0/mixed" "$2" "$3"; touch "$4"' "$S/corpus" "$BIN/corpus" "$SEED" "$SCALE" "$S/corpus/mixed.done.part"
make_once "$T/tiny.done" "$TINY tiny files" bash -c '
  set -e; rm -rf "$0/tiny"; "$1" tiny "$0/tiny" "$2" "$3"; touch "$4"' "$T" "$BIN/corpus" "$SEED" "$TINY" "$T/tiny.done.part"
make_once "$L/data/big.bin" "large file ($BIG_BYTES bytes)" bash -c '"$0" big "$1" "$2" "$3"' "$BIN/corpus" "$L/data/big.bin.part" "$SEED" "$BIG_BYTES"
make_once "$L/data/small.bin" "small file ($SMALL_BYTES bytes)" bash -c 'head -c "$1" "$0" > "$2"' "$L/data/big.bin" "$SMALL_BYTES" "$L/data/small.bin.part"

# Peers' archives of the mixed corpus, at the levels the extraction tasks read.
in_corpus() { (cd "$S/corpus" && "$@"); }
in_data() { (cd "$S/data" && "$@"); }
in_large() { (cd "$L/data" && "$@"); }
make_once "$A/mixed.zip" "mixed.zip (zip -r -6)" in_corpus bash -c 'zip -qr -6 "$0" mixed' "$A/mixed.zip.part"
make_once "$A/mixed.ns.7z" "mixed.ns.7z (7zz -mx=5 -ms=off)" in_corpus 7zz a -t7z -bd -bso0 -mx=5 -mmt=1 -ms=off "$A/mixed.ns.7z.part" mixed
make_once "$A/mixed.s.7z" "mixed.s.7z (7zz -mx=5 -ms=on)" in_corpus 7zz a -t7z -bd -bso0 -mx=5 -mmt=1 -ms=on "$A/mixed.s.7z.part" mixed
make_once "$A/mixed.tar.gz" "mixed.tar.gz (gzip -6)" in_corpus tar -I 'gzip -6' -cf "$A/mixed.tar.gz.part" mixed
make_once "$A/mixed.tar.xz" "mixed.tar.xz (xz -6)" in_corpus tar -I 'xz -6 -T1' -cf "$A/mixed.tar.xz.part" mixed
# The xz stream in blocks (xz's multi-threaded mode: 3 × the dictionary, 24 MiB at -6), for
# extraction on several threads.
make_once "$A/mixed.mt.tar.xz" "mixed.mt.tar.xz (xz -6 -T0)" in_corpus tar -I 'xz -6 -T0' -cf "$A/mixed.mt.tar.xz.part" mixed
make_once "$A/mixed.tar.zst" "mixed.tar.zst (zstd -6)" in_corpus tar -I 'zstd -6 -T1 -q' -cf "$A/mixed.tar.zst.part" mixed
make_once "$A/mixed.tar.bz2" "mixed.tar.bz2 (bzip2 -6)" in_corpus tar -I 'bzip2 -6' -cf "$A/mixed.tar.bz2.part" mixed
# RAR 5 (rar is in Debian's non-free component; without it the RAR tasks are left out).
if command -v rar >/dev/null 2>&1; then
  make_once "$A/mixed.ns.rar" "mixed.ns.rar (rar -m3 -s-)" in_corpus rar a -idq -r -ma5 -m3 -mt1 -s- "$A/mixed.ns.rar.part" mixed
  make_once "$A/mixed.s.rar" "mixed.s.rar (rar -m3 -s)" in_corpus rar a -idq -r -ma5 -m3 -mt1 -s "$A/mixed.s.rar.part" mixed
fi

# Methods with hand-written decoders: Deflate64 and PPMd ZIP, PPMd 7z, and BCJ2 7z of x86
# code (copies of the 7zz executable, about as large as the mixed corpus's large source file).
make_once "$A/methods.deflate64.zip" "methods.deflate64.zip" in_corpus 7zz a -tzip -bd -bso0 -mm=Deflate64 -mx=9 -mmt=1 "$A/methods.deflate64.zip.part" mixed
make_once "$A/methods.ppmd.zip" "methods.ppmd.zip" in_corpus 7zz a -tzip -bd -bso0 -mm=PPMd -mo=8 -mmem=16m -mmt=1 "$A/methods.ppmd.zip.part" mixed
make_once "$A/methods.ppmd.7z" "methods.ppmd.7z" in_corpus 7zz a -t7z -bd -bso0 -m0=PPMd:o=6:mem=16m -mf=off -mmt=1 "$A/methods.ppmd.7z.part" mixed
exe_bytes="$(bytes_of 40)"
make_once "$S/data/code.bin" "x86 code ($exe_bytes bytes)" bash -c '
  exe="$(readlink -f "$(command -v 7zz)")"
  for ((i = 0; i <= $0 / $(stat -c %s "$exe"); i++)); do cat "$exe"; done 2>/dev/null | head -c "$0" > "$1" || true' "$exe_bytes" "$S/data/code.bin.part"
make_once "$A/methods.bcj2.7z" "methods.bcj2.7z" in_data 7zz a -t7z -bd -bso0 -m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 -mb0:1 -mb0s1:2 -mb0s2:3 -mmt=1 "$A/methods.bcj2.7z.part" code.bin

# The tiny files' archives, for listing and preview.
in_tiny() { (cd "$T" && "$@"); }
make_once "$T/tiny.zip" "tiny.zip" in_tiny bash -c 'zip -qr -6 "$0" tiny' "$T/tiny.zip.part"
make_once "$T/tiny.7z" "tiny.7z" in_tiny 7zz a -t7z -bd -bso0 -mx=5 "$T/tiny.7z.part" tiny
make_once "$T/tiny.tar.gz" "tiny.tar.gz" in_tiny tar -I 'gzip -6' -cf "$T/tiny.tar.gz.part" tiny
if command -v rar >/dev/null 2>&1; then
  make_once "$T/tiny.rar" "tiny.rar" in_tiny rar a -idq -r -ma5 -m3 -mt1 "$T/tiny.rar.part" tiny
fi

# The bulk corpus and the peers' archives of it, made by their parallel modes on 4 threads
# (so the bytes do not depend on the machine): 7-Zip's LZMA2 in several chunks, xz in
# blocks of 24 MiB, zstd's workers, pigz, and pbzip2's one stream per 900 kB block, so
# that a parallel reader has independent pieces to work on. Info-ZIP has no parallel mode.
if [ "${KESTRAVON_BENCH_BULK:-0}" = 1 ]; then
  for t in pigz pbzip2; do
    command -v "$t" >/dev/null || { echo "bench: $t is missing (KESTRAVON_BENCH_SETUP=1 scripts/setup.sh)" >&2; exit 2; }
  done
  mkdir -p "$B/corpus" "$BA"
  make_once "$B/corpus/bulk.done" "bulk corpus (scale $BULK_SCALE)" bash -c '
    set -e; rm -rf "$0/bulk"; "$1" bulk "$0/bulk" "$2" "$3"; touch "$4"' "$B/corpus" "$BIN/corpus" "$SEED" "$BULK_SCALE" "$B/corpus/bulk.done.part"
  in_bulk() { (cd "$B/corpus" && "$@"); }
  make_once "$BA/bulk.zip" "bulk.zip (zip -r -6)" in_bulk bash -c 'zip -qr -6 "$0" bulk' "$BA/bulk.zip.part"
  make_once "$BA/bulk.ns.7z" "bulk.ns.7z (7zz -mx=5 -ms=off -mmt=4)" in_bulk 7zz a -t7z -bd -bso0 -mx=5 -mmt=4 -ms=off "$BA/bulk.ns.7z.part" bulk
  make_once "$BA/bulk.s.7z" "bulk.s.7z (7zz -mx=5 -ms=on -mmt=4)" in_bulk 7zz a -t7z -bd -bso0 -mx=5 -mmt=4 -ms=on "$BA/bulk.s.7z.part" bulk
  make_once "$BA/bulk.tar.gz" "bulk.tar.gz (pigz -6 -p 4)" in_bulk tar -I 'pigz -6 -p 4' -cf "$BA/bulk.tar.gz.part" bulk
  make_once "$BA/bulk.tar.xz" "bulk.tar.xz (xz -6 -T4)" in_bulk tar -I 'xz -6 -T4' -cf "$BA/bulk.tar.xz.part" bulk
  make_once "$BA/bulk.tar.zst" "bulk.tar.zst (zstd -6 -T4)" in_bulk tar -I 'zstd -6 -T4 -q' -cf "$BA/bulk.tar.zst.part" bulk
  make_once "$BA/bulk.tar.bz2" "bulk.tar.bz2 (pbzip2 -6 -p4)" in_bulk tar -I 'pbzip2 -6 -p4' -cf "$BA/bulk.tar.bz2.part" bulk
fi

# Archives of the small and the large file, for memory against archive size (made fast: only
# their reading is measured).
for f in small big; do
  make_once "$L/archives/$f.zip" "$f.zip" in_large zip -q -1 "$L/archives/$f.zip.part" "$f.bin"
  make_once "$L/archives/$f.7z" "$f.7z" in_large 7zz a -t7z -bd -bso0 -mx=1 "$L/archives/$f.7z.part" "$f.bin"
  make_once "$L/archives/$f.tar.zst" "$f.tar.zst" in_large tar -I 'zstd -3 -T0 -q' -cf "$L/archives/$f.tar.zst.part" "$f.bin"
done

# Parts of the large file for the join task, named as split names them (big.bin.001, ...).
make_once "$L/parts" "parts of the large file" bash -c '
  mkdir -p "$0" && split -b "$2" -d -a 3 --numeric-suffixes=1 "$1" "$0/big.bin."' "$L/parts.part" "$L/data/big.bin" "$PART_BYTES"

say "ready in $W"
