# Settings and paths shared by bench/corpus.sh and bench/run.sh (sourced, not run).
#
#   KESTRAVON_BENCH_DIR    work folder (default bench/work, which git ignores)
#   KESTRAVON_BENCH_SCALE  size of the mixed corpus and of the large file, 1 = full size:
#                          ~10,000 files / ~320 MB mixed corpus and a 2 GiB file (default 1)
#   KESTRAVON_BENCH_BIG_SCALE  size of the large file alone (default: the scale above), so
#                          that sha256, split, join and the memory tasks can run on the full
#                          2 GiB file while the corpus stays small
#   KESTRAVON_BENCH_TINY   files in the folder of tiny files (default 100,000 × the scale,
#                          at least 2,000)
#   KESTRAVON_BENCH_BULK_SCALE  size of the bulk corpus, the one where threads matter
#                          (1 = ~3,000 files and five large files, ~1.2 GB; default 1)
#   KESTRAVON_BENCH_SEED   seed of the generator (default 1)
#   KESTRAVON_BIN          the command to measure (default build/cli/kestravon)

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
W="${KESTRAVON_BENCH_DIR:-$bench_root/bench/work}"
SCALE="${KESTRAVON_BENCH_SCALE:-1}"
TINY="${KESTRAVON_BENCH_TINY:-$(awk -v s="$SCALE" 'BEGIN { n = int(100000 * s); printf "%d", n < 2000 ? 2000 : n }')}"
SEED="${KESTRAVON_BENCH_SEED:-1}"
BIG_SCALE="${KESTRAVON_BENCH_BIG_SCALE:-$SCALE}"
KBIN="${KESTRAVON_BIN:-$bench_root/build/cli/kestravon}"

case "$W" in *[[:space:]]*) echo "bench: the work folder must not contain spaces: $W" >&2; exit 2 ;; esac
mkdir -p "$W"
W="$(cd "$W" && pwd)"

# Byte counts derived from the scale.
bytes_of() { awk -v s="$BIG_SCALE" -v m="$1" 'BEGIN { printf "%d", s * m * 1048576 }'; }
BIG_BYTES="$(bytes_of 2048)"     # the "2 GB" file
SMALL_BYTES="$(bytes_of 100)"    # the "100 MB" file, the first bytes of the large one
PART_BYTES="$(bytes_of 100)"     # split part size

S="$W/scale-$SCALE-seed-$SEED"   # everything that depends on the scale
L="$S"                           # the large and small file, their archives, parts and split copy
[ "$BIG_SCALE" = "$SCALE" ] || L="$S/large-$BIG_SCALE"
T="$W/tiny-$TINY-seed-$SEED"     # the tiny files and their archives
BULK_SCALE="${KESTRAVON_BENCH_BULK_SCALE:-1}"
B="$W/bulk-$BULK_SCALE-seed-$SEED"   # the bulk corpus and its archives
BA="$B/archives"
BIN="$W/bin"
RS="$BIN/runstat"

# The archives.
A="$S/archives"
