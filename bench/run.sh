#!/usr/bin/env bash
# The benchmark harness: times Kestravon and its peers on the same work and prints one
# Markdown table with the goal of every task and whether it is met.
#
#   bench/run.sh [FILTER]     FILTER: an extended regular expression over task names
#                             (list.zip, preview.7z, extract.tar.xz, create.7z, sha256,
#                             split, join, memory.zip, extract.tiny.zip, create.tiny.7z,
#                             test.zip, convert.zip.tar.gz, list.big.tar.zst, create.zip.t2,
#                             extract.7z.tall, extract.bulk.tar.xz.t2, create.bulk.7z.tall,
#                             ...); all tasks without it
#
# The bulk rows ({extract,create}.bulk.*.{t2,tall}) read the bulk corpus, ~1.2 GB, made (with
# the peers' seven archives of it, ~3 GB, in about 10 minutes) only when one of them is
# selected. Their cost on 4 cores, with the one checked run timed (the default): the 14
# extraction rows about 8 minutes, the 12 creation rows about 50 minutes (35 of them the
# 7z and xz rows: LZMA at level 6 does 2-3 MB/s per thread); each extra run adds as much
# again. The rest of the harness at scale 0.1 takes about 25 minutes on 2 cores with 3 runs,
# at the full scale (1) several hours, most of it 7z and xz creation and PPMd extraction.
#
# Settings (environment), besides those of bench/common.sh (work folder, scale, seed):
#   KESTRAVON_BENCH_SKIP    an extended regular expression over task names: the tasks it
#                           matches are left out (e.g. '\.t(2|all)$' for the single-threaded
#                           rows only)
#   KESTRAVON_BENCH_THREADS thread count of the "all cores" creation and extraction rows
#                           (default: nproc)
#   KESTRAVON_BENCH_RUNS    timed runs per command (default 5)
#   KESTRAVON_BENCH_WARMUP  warm-up runs per command (default 1)
#   KESTRAVON_BENCH_BULK_RUNS  timed runs per command on the bulk corpus's rows (default 0:
#                           the checked first run is the timed one, which halves the cost)
#   KESTRAVON_BENCH_BULK_WARMUP  warm-up runs per command on those rows (default 0)
#   KESTRAVON_BENCH_MEM_SLACK_KB  allowed peak RSS growth from the small to the large
#                           archive (default 4096)
#
# Each task runs every command once first under GNU time -v (checks that it works and that
# Kestravon's output is right, gives the peak RSS and the output size), then in rounds: each
# round runs every command once, in turn (warm-up rounds first, a fresh output folder before
# each run), so that the machine's drift in speed falls on Kestravon and the peers alike.
# Every timed run goes through bench/runstat.cpp, which records its wall, user and system
# time, so the medians of both wall time and user+sys time are known. The ratio is
# Kestravon's median user+sys time over the fastest peer's: CPU time is less disturbed by
# other load on the machine than wall time. A row whose check fails (an archive a peer does
# not read back with every input file's bytes, a tree that differs from the corpus, a listing
# or checksum that differs from the peer's) is FAIL and not timed. Results land in WORK/results/.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
cd "$bench_root"

FILTER="${1:-.}"
SKIP="${KESTRAVON_BENCH_SKIP:-}"
selected() { [[ "$1" =~ $FILTER ]] && ! { [ -n "$SKIP" ] && [[ "$1" =~ $SKIP ]]; }; }
RUNS="${KESTRAVON_BENCH_RUNS:-5}"
WARMUP="${KESTRAVON_BENCH_WARMUP:-1}"
MEM_SLACK_KB="${KESTRAVON_BENCH_MEM_SLACK_KB:-4096}"
BULK_RUNS="${KESTRAVON_BENCH_BULK_RUNS:-0}"
BULK_WARMUP="${KESTRAVON_BENCH_BULK_WARMUP:-0}"

for t in /usr/bin/time jq unzip 7zz bsdtar tar gzip xz zstd bzip2 sha256sum openssl split; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing (KESTRAVON_BENCH_SETUP=1 scripts/setup.sh)" >&2; exit 2; }
done
if [ -z "${KESTRAVON_BIN:-}" ]; then
  # The release flavour; once it is configured, only the command is brought up to date.
  if [ -f build/build.ninja ]; then
    cmake --build build -j "${KESTRAVON_JOBS:-$(nproc)}" --target kestravon >/dev/null
  else
    scripts/build.sh release >/dev/null
  fi
fi
[ -x "$KBIN" ] || { echo "bench: no kestravon command at $KBIN" >&2; exit 2; }

# The bulk corpus (1.2 GB and its seven archives) is made only when one of its rows is selected.
want_bulk=0
for v in extract.bulk.zip extract.bulk.7z extract.bulk.7z-solid extract.bulk.tar.gz extract.bulk.tar.xz \
  extract.bulk.tar.zst extract.bulk.tar.bz2 create.bulk.zip create.bulk.7z create.bulk.tar.gz \
  create.bulk.tar.xz create.bulk.tar.zst create.bulk.tar.bz2; do
  for suffix in t2 tall; do selected "$v.$suffix" && want_bulk=1; done
done
KESTRAVON_BENCH_BULK="$want_bulk" bench/corpus.sh

R="$W/results/$(date -u +%Y%m%dT%H%M%SZ)"
O="$W/out"
mkdir -p "$R"
TABLE="$R/table.md"
MEMTABLE="$R/memory.md"
: >"$TABLE"
: >"$MEMTABLE"

say() { echo "bench: $*" >&2; }
human() { awk -v b="$1" 'BEGIN { split("B KB MB GB", u); i = 1; while (b >= 1000 && i < 4) { b /= 1000; i++ }
                                 f = i == 1 ? "%d %s" : "%.2f %s"; printf f, b, u[i] }'; }
kb_human() { human "$(($1 * 1024))"; }
secs() { awk -v s="$1" 'BEGIN { f = s < 10 ? "%.3f" : "%.1f"; printf f, s }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Checks run after Kestravon's first run of a task (in the task's folder, the output's path
# as the last argument); a failed check makes the row FAIL.
C="$W/check"
check_tree() { diff -r "$S/corpus/mixed" "$O/mixed" >/dev/null; }
check_bulk_tree() { diff -r "$B/corpus/bulk" "$O/bulk" >/dev/null; }
check_tiny_tree() { diff -r "$T/tiny" "$O/tiny"; }
check_code() { cmp -s "$S/data/code.bin" "$O/code.bin"; }
check_join() { cmp -s "$L/data/big.bin" "$O/joined"; }
check_split() { cat "$L/split/big.bin".[0-9]* | cmp -s "$L/data/big.bin" -; }
# check_readback SOURCE_DIR ARCHIVE: a peer extracts ARCHIVE into a scratch folder, and the
# tree it writes holds every file of SOURCE_DIR with the same bytes (diff -r), nothing else.
check_readback() {
  local src="$1" a="$2" base
  base=$(basename "$src")
  rm -rf "$C" && mkdir -p "$C"
  case "$a" in
    *.zip) unzip -qo "$a" -d "$C" ;;
    *.7z) 7zz x -bd -bso0 -y "-o$C" "$a" ;;
    *.tar.gz | *.tar.xz | *.tar.zst | *.tar.bz2 | *.tar) tar -xf "$a" -C "$C" ;;
    *) echo "no peer reads $a"; return 1 ;;
  esac || { echo "the peer fails to read $a"; rm -rf "$C"; return 1; }
  diff -r "$src" "$C/$base" || { rm -rf "$C"; return 1; }
  rm -rf "$C"
}
# peer_names ARCHIVE: the file members' names by GNU tar's, unrar's or 7-Zip's listing (folders left out),
# sorted; kestravon_names the same from Kestravon's JSON listing.
peer_names() {
  case "$1" in
    *.tar | *.tar.*)
      LC_ALL=C tar -tvf "$1" | awk '!/^d/ && match($0, / [0-9]+-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9] /) {
        print substr($0, RSTART + RLENGTH) }' | sed 's|^\./||' | LC_ALL=C sort
      return ;;
  esac
  case "$1" in
    *.rar) unrar vt "$1" | awk '/^ *Name: / { sub(/^ *Name: /, ""); p = $0 } /^ *Type: File$/ { print p }' | LC_ALL=C sort
           return ;;
  esac
  7zz l -ba -slt "$1" | awk '
    function done() { if (p != "" && !d) print p; p = ""; d = 0 }
    /^Path = / { done(); p = substr($0, 8) }
    /^Folder = \+/ || /^Attributes = D/ { d = 1 }
    END { done() }' | sed 's|^\./||' | LC_ALL=C sort
}
kestravon_names() {
  "$K" --json list "$1" | jq -r '.[] | select(.is_dir | not) | .name' | sed 's|^\./||' | LC_ALL=C sort
}
# check_names ARCHIVE: Kestravon's listing names the same files as the peer's.
check_names() {
  local a="$1"
  diff <(kestravon_names "$a") <(peer_names "$a") >/dev/null || { echo "the listing differs from the peer's"; return 1; }
}
# check_sha256 FILE: Kestravon prints what sha256sum prints.
check_sha256() { [ "$("$K" sha256 "$1")" = "$(sha256sum "$1")" ] || { echo "differs from sha256sum"; return 1; }; }
# check_test ARCHIVE: "OK: N files" with N the count of the peer's file members.
check_test() {
  local want
  want="OK: $(peer_names "$1" | wc -l) files"
  [ "$("$K" test "$1" --threads 1)" = "$want" ] || { echo "not \"$want\""; return 1; }
}

# [METRIC=wall] task NAME GOAL CWD PREPARE CHECK SIZE_EXT SIZE_REF -- LABEL COMMAND [LABEL COMMAND]...
#   The first LABEL/COMMAND is Kestravon, the others its peers. COMMAND is one command line
#   (quoted as for a shell; no pipes or redirections, wrap those in sh -c). PREPARE runs
#   before every run (empty: nothing). CHECK (empty: none; a function name with its first
#   arguments, the output path appended) is called after Kestravon's first
#   run. For create tasks SIZE_EXT names the output: each command writes $O/LABEL.SIZE_EXT,
#   and SIZE_REF is the label of the peer whose output size Kestravon's is compared to.
#   The ratio compares user+sys times, or with METRIC=wall the wall times (the rows on several
#   threads, whose CPU time is spread over the cores).
task() {
  local name="$1" goal="$2" cwd="$3" prepare="$4" check="$5" size_ext="$6" size_ref="$7"
  local metric="${METRIC:-cpu}"
  shift 8
  selected "$name" || return 0
  say "$name"
  local labels=() cmds=() ok_labels=() ok_cmds=() note=""
  while [ $# -gt 0 ]; do labels+=("$1"); cmds+=("$2"); shift 2; done
  local -A size rss wall cpu by
  local i label cmd status
  for i in "${!labels[@]}"; do
    label="${labels[$i]}" cmd="${cmds[$i]}"
    [ -n "$prepare" ] && (cd "$cwd" && sh -c "$prepare")
    status=0
    (cd "$cwd" && /usr/bin/time -v -o "$R/$name.$i.time" sh -c "$cmd" >/dev/null 2>"$R/$name.$i.err") || status=$?
    if [ "$status" != 0 ]; then
      if [ "$i" = 0 ]; then
        note="kestravon fails (exit $status: $(head -c 200 "$R/$name.$i.err" | tr '\n|' '  '))"
        echo "| $name | ≤ $goal | $note | | | | FAIL | | |" >>"$TABLE"
        return 0
      fi
      say "  $label fails (exit $status), left out"
      continue
    fi
    if [ "$i" = 0 ] && [ -n "$check" ] && ! (cd "$cwd" && $check "$O/$label.$size_ext" >"$R/$name.check" 2>&1); then
      echo "| $name | ≤ $goal | check failed: $(head -c 200 "$R/$name.check" | tr '\n|' '  ') | | | | FAIL | | |" >>"$TABLE"
      return 0
    fi
    rss[$label]=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$R/$name.$i.time")
    [ -n "$size_ext" ] && size[$label]=$(stat -c %s "$O/$label.$size_ext")
    # With no timed runs the figures of this run are the timing (wall, user, sys, RSS).
    rm -f "$R/$name.${#ok_labels[@]}.cpu"
    [ "$RUNS" = 0 ] && awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (k = 1; k <= n; k++) w = w * 60 + p[k] }
      /User time/ { u = $2 } /System time/ { t = $2 } /Maximum resident/ { m = $2 }
      END { printf "%.6f %.6f %.6f %d\n", w, u, t, m }' "$R/$name.$i.time" >"$R/$name.${#ok_labels[@]}.cpu"
    ok_labels+=("$label")
    ok_cmds+=("$cmd")
  done

  # The timed runs, alternating: every round runs each command once, in turn (the order
  # reversed every other round), so that a drift of the machine's speed falls on all of them.
  local round order runs=$((RUNS > 0 ? RUNS : 1))
  for ((round = 0; round < WARMUP + RUNS; round++)); do
    order=("${!ok_labels[@]}")
    if ((round % 2)); then
      local rev=()
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do rev+=("${order[$i]}"); done
      order=("${rev[@]}")
    fi
    for i in "${order[@]}"; do
      local log="$R/$name.$i.cpu"
      ((round < WARMUP)) && log=/dev/null
      [ -n "$prepare" ] && (cd "$cwd" && sh -c "$prepare")
      if ! (cd "$cwd" && sh -c "$RS $log ${ok_cmds[$i]}" >/dev/null 2>>"$R/$name.$i.err"); then
        say "  ${ok_labels[$i]} failed in a timed run, see $R/$name.$i.err"
        [ "$i" = 0 ] && { echo "| $name | ≤ $goal | kestravon fails in a timed run | | | | FAIL | | |" >>"$TABLE"; return 0; }
      fi
    done
  done
  for i in "${!ok_labels[@]}"; do
    label="${ok_labels[$i]}"
    wall[$label]=$(tail -n "$runs" "$R/$name.$i.cpu" | awk '{ print $1 }' | median)
    cpu[$label]=$(tail -n "$runs" "$R/$name.$i.cpu" | awk '{ print $2 + $3 }' | median)
    if [ "$metric" = wall ]; then by[$label]=${wall[$label]}; else by[$label]=${cpu[$label]}; fi
  done

  # The row.
  local k="${ok_labels[0]}" peers="" fastest="" p
  for p in "${ok_labels[@]:1}"; do
    peers+="${peers:+; }\`$p\` $(secs "${wall[$p]}") / $(secs "${cpu[$p]}")"
    if [ -z "$fastest" ] || awk -v a="${by[$p]}" -v b="${by[$fastest]}" 'BEGIN { exit !(a < b) }'; then fastest=$p; fi
  done
  local ratio="-" result="-" sizes="-" mem
  if [ -n "$fastest" ]; then
    ratio=$(awk -v a="${by[$k]}" -v b="${by[$fastest]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 99) }')
    [ "$metric" = wall ] && ratio+=" (wall)"
    local misses=()
    # The goal is compared with the unrounded ratio, as a number.
    awk -v a="${by[$k]}" -v b="${by[$fastest]}" -v g="$goal" 'BEGIN { exit !((b > 0 ? a / b : 99) > g + 0) }' && misses+=(time)
    if [ -n "$size_ext" ] && [ -n "${size[$size_ref]:-}" ]; then
      local sr
      sr=$(awk -v a="${size[$k]}" -v b="${size[$size_ref]}" 'BEGIN { printf "%.4f", a / b }')
      sizes="$(human "${size[$k]}") / \`$size_ref\` $(human "${size[$size_ref]}") = $sr"
      awk -v r="$sr" 'BEGIN { exit !(r > 1.01) }' && misses+=(size)
    fi
    [ -n "$note" ] && misses+=("$note")
    if [ ${#misses[@]} = 0 ]; then result=PASS; else result="MISS ($(IFS=,; echo "${misses[*]}" | sed 's/,/, /g'))"; fi
  fi
  mem="$(kb_human "${rss[$k]}")"
  [ -n "$fastest" ] && mem+=" / $(kb_human "${rss[$fastest]}")"
  echo "| $name | ≤ $goal | $(secs "${wall[$k]}") / $(secs "${cpu[$k]}") | $peers | \`$fastest\` | $ratio | $result | $sizes | $mem |" >>"$TABLE"
}

# memory NAME OPERATION SMALL LARGE: Kestravon's peak RSS on the archive of the small and
# of the large file (one run each); flat when the two differ by at most MEM_SLACK_KB.
memory() {
  local name="$1" op="$2" small="$3" large="$4"
  selected "$name" || return 0
  say "$name"
  local -A rss
  local which a
  for which in small large; do
    [ "$which" = small ] && a="$small" || a="$large"
    rm -rf "$O"
    mkdir -p "$O"
    rm -f "$R/$name.$which.cpu"
    # One thread, as in every single-threaded row: with several, a worker holds what it
    # decodes (bounded per thread, whatever the archive's size; the rows on several
    # threads give their peak RSS).
    local args=(list "$a" --threads 1)
    [ "$op" = extract ] && args=(extract "$a" "$O/x" --threads 1)
    if ! "$RS" "$R/$name.$which.cpu" "$KBIN" "${args[@]}" >/dev/null 2>"$R/$name.$which.err"; then
      echo "| $name | | kestravon fails on $(basename "$a") | | | FAIL |" >>"$MEMTABLE"
      rm -rf "$O"
      return 0
    fi
    rss[$which]=$(awk '{ print $4 }' "$R/$name.$which.cpu")
  done
  local diff=$((rss[large] - rss[small]))
  local result=PASS
  [ "${diff#-}" -gt "$MEM_SLACK_KB" ] && result=MISS
  echo "| $name | $(human "$(stat -c %s "$small")") → $(human "$(stat -c %s "$large")") | $(kb_human "${rss[small]}") | $(kb_human "${rss[large]}") | $(awk -v d="$diff" 'BEGIN { printf "%+.2f MB", d * 1024 / 1e6 }') | $result |" >>"$MEMTABLE"
  rm -rf "$O"
}

K="$KBIN"
FRESH="rm -rf $O && mkdir -p $O"

# Listing and preview of the archives of 100,000 tiny files.
for f in zip 7z tar.gz; do
  a="$T/tiny.$f"
  peers=()
  case "$f" in
    zip) peers=("unzip -l" "unzip -l $a" "unzip -Z1" "unzip -Z1 $a" "7zz l" "7zz l $a" "bsdtar -tf" "bsdtar -tf $a") ;;
    7z) peers=("7zz l" "7zz l $a" "bsdtar -tf" "bsdtar -tf $a") ;;
    tar.gz) peers=("bsdtar -tf" "bsdtar -tf $a" "tar -tzf" "tar -tzf $a") ;;
  esac
  task "list.$f" 0.5 "$W" "" "check_names $a" "" "" -- kestravon "$K list $a" "${peers[@]}"
  task "preview.$f" 0.5 "$W" "" "" "" "" -- kestravon "$K preview $a -o /dev/null" "${peers[@]}"
done

# Extraction of the mixed corpus.
for f in zip ns.7z s.7z tar.gz tar.xz tar.zst; do
  a="$A/mixed.$f"
  case "$f" in
    zip) peers=("unzip" "unzip -qo $a -d $O" "7zz x" "7zz x -mmt=1 -bd -y -o$O $a" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    *.7z) peers=("7zz x" "7zz x -mmt=1 -bd -y -o$O $a" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    tar.gz) peers=("tar -xf -I gzip" "tar -I gzip -xf $a -C $O" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    tar.xz) peers=("tar -xf -I xz" "tar -I 'xz -T1' -xf $a -C $O" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    tar.zst) peers=("tar -xf -I zstd" "tar -I 'zstd -T1' -xf $a -C $O" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
  esac
  name="extract.$f"
  [ "$f" = ns.7z ] && name="extract.7z"
  [ "$f" = s.7z ] && name="extract.7z-solid"
  task "$name" 0.8 "$W" "$FRESH" check_tree "" "" -- kestravon "$K extract $a $O --threads 1" "${peers[@]}"
done

# RAR 5: listing and preview of the tiny files' archive, extraction of the mixed corpus (not
# solid and solid), against unrar and 7-Zip's RAR decoder (7z with p7zip-rar), single-threaded.
rar_peers() {  # rar_peers list|extract ARCHIVE
  local a="$2"
  if [ "$1" = list ]; then
    command -v unrar >/dev/null 2>&1 && printf '%s\n' "unrar lb" "unrar lb $a"
    command -v 7z >/dev/null 2>&1 && 7z l "$a" >/dev/null 2>&1 && printf '%s\n' "7z l" "7z l $a"
  else
    command -v unrar >/dev/null 2>&1 && printf '%s\n' "unrar x -mt1" "unrar x -idq -o+ -mt1 $a $O/"
    command -v 7z >/dev/null 2>&1 && 7z l "$a" >/dev/null 2>&1 && printf '%s\n' "7z x" "7z x -mmt=1 -bd -y -o$O $a"
  fi
  return 0
}
if [ -f "$T/tiny.rar" ]; then
  mapfile -t peers < <(rar_peers list "$T/tiny.rar")
  task "list.rar" 1.0 "$W" "" "check_names $T/tiny.rar" "" "" -- kestravon "$K list $T/tiny.rar" "${peers[@]}"
  task "preview.rar" 1.0 "$W" "" "" "" "" -- kestravon "$K preview $T/tiny.rar -o /dev/null" "${peers[@]}"
fi
for f in ns.rar s.rar; do
  a="$A/mixed.$f"
  [ -f "$a" ] || continue
  mapfile -t peers < <(rar_peers extract "$a")
  name="extract.rar"
  [ "$f" = s.rar ] && name="extract.rar-solid"
  task "$name" 1.0 "$W" "$FRESH" check_tree "" "" -- kestravon "$K extract $a $O --threads 1" "${peers[@]}"
done

# Extraction of the methods with hand-written decoders (no goal of their own: shown for
# comparison with the one peer that writes them).
for f in deflate64.zip ppmd.zip ppmd.7z bcj2.7z; do
  a="$A/methods.$f"
  check=check_tree
  [ "$f" = bcj2.7z ] && check=check_code
  task "extract.$f" 0.8 "$W" "$FRESH" "$check" "" "" -- kestravon "$K extract $a $O --threads 1" "7zz x" "7zz x -mmt=1 -bd -y -o$O $a"
done

# The folder of tiny files: extraction from ZIP, 7z and tar.gz, creation of ZIP and 7z.
for f in zip 7z tar.gz; do
  a="$T/tiny.$f"
  case "$f" in
    zip) peers=("unzip" "unzip -qo $a -d $O" "7zz x" "7zz x -mmt=1 -bd -bso0 -y -o$O $a" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    7z) peers=("7zz x" "7zz x -mmt=1 -bd -bso0 -y -o$O $a" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
    tar.gz) peers=("tar -xzf" "tar -xzf $a -C $O" "bsdtar -xf" "bsdtar -xf $a -C $O") ;;
  esac
  task "extract.tiny.$f" 0.8 "$W" "$FRESH" check_tiny_tree "" "" -- kestravon "$K extract $a $O --threads 1" "${peers[@]}"
done
for f in zip 7z; do
  case "$f" in
    zip) ref="zip -6"; peers=("zip -6" "zip -qr -6 '$O/zip -6.zip' tiny") ;;
    7z) ref="7zz -mx=6"; peers=("7zz -mx=6" "7zz a -t7z -bd -bso0 -mx=6 -mmt=1 -ms=off '$O/7zz -mx=6.7z' tiny") ;;
  esac
  task "create.tiny.$f" 1.0 "$T" "$FRESH" "check_readback $T/tiny" "$f" "$ref" -- \
    kestravon "$K create $O/kestravon.$f tiny --preset normal --threads 1" "${peers[@]}"
done

# test: every member decoded and checked, nothing written, against the peers' own tests.
for f in zip ns.7z tar.zst tar.gz; do
  a="$A/mixed.$f"
  case "$f" in
    zip) peers=("unzip -tqq" "unzip -tqq $a" "7zz t" "7zz t -mmt=1 -bd -bso0 $a") ;;
    ns.7z) peers=("7zz t" "7zz t -mmt=1 -bd -bso0 $a") ;;
    tar.zst) peers=("zstd -t" "zstd -t -q -T1 $a") ;;
    tar.gz) peers=("gzip -t" "gzip -t $a") ;;
  esac
  name="test.$f"
  [ "$f" = ns.7z ] && name="test.7z"
  task "$name" 0.8 "$W" "" "check_test $a" "" "" -- kestravon "$K test $a --threads 1" "${peers[@]}"
done
task test.tiny.zip 0.8 "$W" "" "check_test $T/tiny.zip" "" "" -- kestravon "$K test $T/tiny.zip --threads 1" \
  "unzip -tqq" "unzip -tqq $T/tiny.zip" "7zz t" "7zz t -mmt=1 -bd -bso0 $T/tiny.zip"

# convert: ZIP to tar.gz at the Normal preset.
task convert.zip.tar.gz 1.0 "$W" "$FRESH" "check_readback $S/corpus/mixed" tar.gz "bsdtar+gzip -6" -- \
  kestravon "$K convert $A/mixed.zip $O/kestravon.tar.gz --preset normal --threads 1" \
  "bsdtar+gzip -6" "sh -c 'bsdtar -cf - @$A/mixed.zip | gzip -6 > \"$O/bsdtar+gzip -6.tar.gz\"'"

# Extraction of tar.bz2 (one bzip2 stream).
a="$A/mixed.tar.bz2"
peers=("tar -xjf" "tar -xjf $a -C $O" "bsdtar -xf" "bsdtar -xf $a -C $O")
command -v pbzip2 >/dev/null 2>&1 && peers+=("pbzip2 -dc, tar -x" "sh -c 'pbzip2 -dc $a | tar -x -C $O'")
task extract.tar.bz2 0.8 "$W" "$FRESH" check_tree "" "" -- kestravon "$K extract $a $O --threads 1" "${peers[@]}"

# Listing of the large file's tar.zst (the whole stream decoded to find the headers).
a="$L/archives/big.tar.zst"
task list.big.tar.zst 0.5 "$W" "" "check_names $a" "" "" -- kestravon "$K list $a" \
  "tar --zstd -tf" "tar --zstd -tf $a" "bsdtar -tf" "bsdtar -tf $a"

# Creation at the Normal preset (level 6; zstd at level 6, the level Normal uses).
for f in zip 7z tar.gz tar.xz tar.zst tar.bz2; do
  case "$f" in
    zip) ref="zip -6"; peers=("zip -6" "zip -qr -6 '$O/zip -6.zip' mixed"); check="check_readback $S/corpus/mixed" ;;
    7z) ref="7zz -mx=6"
        peers=("7zz -mx=5" "7zz a -t7z -bd -bso0 -mx=5 -mmt=1 -ms=off '$O/7zz -mx=5.7z' mixed"
               "7zz -mx=6" "7zz a -t7z -bd -bso0 -mx=6 -mmt=1 -ms=off '$O/7zz -mx=6.7z' mixed")
        check="check_readback $S/corpus/mixed" ;;
    tar.gz) ref="tar gzip -6"; peers=("$ref" "tar -I 'gzip -6' -cf '$O/$ref.tar.gz' mixed"); check="check_readback $S/corpus/mixed" ;;
    tar.xz) ref="tar xz -6"; peers=("$ref" "tar -I 'xz -6 -T1' -cf '$O/$ref.tar.xz' mixed"); check="check_readback $S/corpus/mixed" ;;
    tar.zst) ref="tar zstd -6"; peers=("$ref" "tar -I 'zstd -6 -T1 -q' -cf '$O/$ref.tar.zst' mixed"); check="check_readback $S/corpus/mixed" ;;
    tar.bz2) ref="tar bzip2 -6"; peers=("$ref" "tar -I 'bzip2 -6' -cf '$O/$ref.tar.bz2' mixed"); check="check_readback $S/corpus/mixed" ;;
  esac
  task "create.$f" 1.0 "$S/corpus" "$FRESH" "$check" "$f" "$ref" -- \
    kestravon "$K create $O/kestravon.$f mixed --preset normal --threads 1" "${peers[@]}"
done

# Creation on several threads, at 2 and at all cores, against the peers' parallel modes;
# the ratio is over wall time. The size is compared with the peer at the same level.
#   create_mt PREFIX CWD FOLDER: the rows PREFIXFORMAT.t2 and .tall, each archiving FOLDER
#   (a folder in CWD).
ALL="${KESTRAVON_BENCH_THREADS:-$(nproc)}"
create_mt() {
  local prefix="$1" cwd="$2" dir="$3" n suffix f ref peers check
  check="check_readback $cwd/$dir"
  for n in 2 "$ALL"; do
    suffix=t$n
    [ "$n" = "$ALL" ] && [ "$n" != 2 ] && suffix=tall
    for f in zip 7z tar.gz tar.xz tar.zst tar.bz2; do
      case "$f" in
        zip) ref="zip -6"
             peers=("zip -6" "zip -qr -6 '$O/zip -6.zip' $dir"
                    "7zz -tzip -mmt=$n" "7zz a -tzip -bd -bso0 -mx=5 -mmt=$n '$O/7zz -tzip -mmt=$n.zip' $dir") ;;
        7z) ref="7zz -mx=6 -mmt=$n"; peers=("$ref" "7zz a -t7z -bd -bso0 -mx=6 -mmt=$n -ms=off '$O/$ref.7z' $dir") ;;
        tar.gz) ref="tar pigz -6 -p $n"; peers=("$ref" "tar -I 'pigz -6 -p $n' -cf '$O/$ref.tar.gz' $dir") ;;
        tar.xz) ref="tar xz -6 -T$n"; peers=("$ref" "tar -I 'xz -6 -T$n' -cf '$O/$ref.tar.xz' $dir") ;;
        tar.zst) ref="tar zstd -6 -T$n"; peers=("$ref" "tar -I 'zstd -6 -T$n -q' -cf '$O/$ref.tar.zst' $dir") ;;
        tar.bz2) ref="tar pbzip2 -6 -p$n"; peers=("$ref" "tar -I 'pbzip2 -6 -p$n' -cf '$O/$ref.tar.bz2' $dir") ;;
      esac
      METRIC=wall task "$prefix$f.$suffix" 0.8 "$cwd" "$FRESH" "$check" "$f" "$ref" -- \
        kestravon "$K create $O/kestravon.$f $dir --preset normal --threads $n" "${peers[@]}"
    done
  done
}
create_mt create. "$S/corpus" mixed

# Extraction on several threads, at 2 and at all cores, against the peers' parallel modes
# (unzip, GNU tar and its decoders as they come); the ratio is over wall time.
#   extract_mt PREFIX CHECK NAME=ARCHIVE...: the rows PREFIXNAME.t2 and .tall, NAME one of
#   zip, 7z (one file per block), 7z-solid, tar.gz, tar.xz (an xz stream in several blocks),
#   tar.zst, tar.bz2; CHECK compares the extracted tree with the corpus.
extract_mt() {
  local prefix="$1" check="$2" n suffix pair name a goal peers
  shift 2
  for n in 2 "$ALL"; do
    suffix=t$n
    [ "$n" = "$ALL" ] && [ "$n" != 2 ] && suffix=tall
    for pair in "$@"; do
      name="${pair%%=*}" a="${pair#*=}"
      goal=0.9
      case "$name" in
        zip) goal=0.6
             peers=("unzip -qq" "unzip -qqo $a -d $O" "7zz x -mmt=$n" "7zz x -mmt=$n -bd -bso0 -y -o$O $a") ;;
        7z) goal=0.6; peers=("7zz x -mmt=$n" "7zz x -mmt=$n -bd -bso0 -y -o$O $a") ;;
        7z-solid) peers=("7zz x -mmt=$n" "7zz x -mmt=$n -bd -bso0 -y -o$O $a") ;;
        tar.xz) peers=("xz -dc -T$n, tar -x" "sh -c 'xz -dc -T$n $a | tar -x -C $O'" "tar -xJf" "tar -xJf $a -C $O") ;;
        tar.gz) peers=("pigz -dc -p $n, tar -x" "sh -c 'pigz -dc -p $n $a | tar -x -C $O'" "tar -xzf" "tar -xzf $a -C $O") ;;
        tar.zst) peers=("zstd -dc -T$n, tar -x" "sh -c 'zstd -dc -q -T$n $a | tar -x -C $O'" "tar -xf -I zstd" "tar -I zstd -xf $a -C $O") ;;
        tar.bz2) peers=("pbzip2 -dc -p$n, tar -x" "sh -c 'pbzip2 -dc -p$n $a | tar -x -C $O'"
                        "7zz x -so -mmt=$n, tar -x" "sh -c '7zz x -so -mmt=$n $a | tar -x -C $O'" "tar -xjf" "tar -xjf $a -C $O") ;;
      esac
      METRIC=wall task "$prefix$name.$suffix" "$goal" "$W" "$FRESH" "$check" "" "" -- \
        kestravon "$K extract $a $O --threads $n" "${peers[@]}"
    done
  done
}
extract_mt extract. check_tree zip="$A/mixed.zip" 7z="$A/mixed.ns.7z" 7z-solid="$A/mixed.s.7z" \
  tar.xz="$A/mixed.mt.tar.xz" tar.gz="$A/mixed.tar.gz" tar.zst="$A/mixed.tar.zst" tar.bz2="$A/mixed.tar.bz2"

# The bulk corpus (~1.2 GB at its scale 1, the peers' archives made by their parallel modes):
# the same rows on work large enough for every thread to matter, with the bulk runs.
if [ "$want_bulk" = 1 ]; then
  RUNS="$BULK_RUNS" WARMUP="$BULK_WARMUP" extract_mt extract.bulk. check_bulk_tree zip="$BA/bulk.zip" \
    7z="$BA/bulk.ns.7z" 7z-solid="$BA/bulk.s.7z" tar.gz="$BA/bulk.tar.gz" tar.xz="$BA/bulk.tar.xz" \
    tar.zst="$BA/bulk.tar.zst" tar.bz2="$BA/bulk.tar.bz2"
  RUNS="$BULK_RUNS" WARMUP="$BULK_WARMUP" create_mt create.bulk. "$B/corpus" bulk
fi

# Byte-level work on the large file.
big="$L/data/big.bin"
task sha256 0.9 "$W" "" "check_sha256 $big" "" "" -- kestravon "$K sha256 $big" \
  "sha256sum" "sha256sum $big" "openssl dgst" "openssl dgst -sha256 $big" "7zz h" "7zz h -scrcSHA256 $big"
# split writes its parts beside the file: a hard link in a folder of its own keeps them apart.
mkdir -p "$L/split"
[ -e "$L/split/big.bin" ] || ln "$big" "$L/split/big.bin"
task split 1.0 "$L/split" "rm -f $L/split/big.bin.[0-9]* $L/split/peer.*" check_split "" "" -- \
  kestravon "$K split $L/split/big.bin $PART_BYTES" \
  "split -b" "split -b $PART_BYTES -d -a 3 $L/split/big.bin $L/split/peer."
rm -f "$L/split/big.bin".[0-9]* "$L/split/peer".*
task join 1.0 "$W" "$FRESH" check_join "" "" -- kestravon "$K join $L/parts/big.bin.001 $O/joined" \
  "cat" "sh -c 'cat $L/parts/big.bin.[0-9]* > $O/joined'"
rm -rf "$O"

# Peak memory against archive size.
for f in zip 7z tar.zst; do
  memory "memory.list.$f" list "$L/archives/small.$f" "$L/archives/big.$f"
  memory "memory.extract.$f" extract "$L/archives/small.$f" "$L/archives/big.$f"
done

# The report.
{
  echo "Kestravon benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), scale $SCALE (mixed corpus $(human "$(du -sb "$S/corpus/mixed" | cut -f1)") in $(find "$S/corpus/mixed" -type f | wc -l) files; large file $(human "$BIG_BYTES"); $TINY tiny files), $RUNS runs after $WARMUP warm-up"
  [ "$want_bulk" = 1 ] && echo "Bulk corpus: scale $BULK_SCALE, $(human "$(du -sb "$B/corpus/bulk" | cut -f1)") in $(find "$B/corpus/bulk" -type f | wc -l) files; its rows $BULK_RUNS runs after $BULK_WARMUP warm-up$([ "$BULK_RUNS" = 0 ] && echo " (the checked run timed)")"
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  if [ -s "$TABLE" ]; then
    echo "Times in seconds, wall median / user+sys median. ratio = Kestravon's user+sys median ÷ the fastest peer's (fastest by user+sys); result compares it with the goal (and, for create, Kestravon's output size with the named peer's: at most 1 % larger). Peak RSS: Kestravon / fastest peer, from GNU time -v."
    echo
    echo "| task | goal | kestravon | peers | fastest peer | ratio | result | size: kestravon / peer | peak RSS |"
    echo "|---|---|---|---|---|---|---|---|---|"
    cat "$TABLE"
  fi
  if [ -s "$MEMTABLE" ]; then
    echo
    echo "Peak RSS of Kestravon (one run each) on the archive of the small and of the large file (goal: flat, within $((MEM_SLACK_KB / 1024)) MiB)."
    echo
    echo "| task | archive size | peak RSS small | peak RSS large | growth | result |"
    echo "|---|---|---|---|---|---|"
    cat "$MEMTABLE"
  fi
} | tee "$R/report.md"
say "details in $R"
