#!/usr/bin/env bash
# The main job: builds the command, previews the bundled sample archives and shows the
# other subcommands at work on them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
k="$PWD/build/cli/kestravon"
samples="$PWD/samples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf '\n== %s\n' "$*"; }

step "kestravon preview samples/sample.tar.gz"
"$k" preview "$samples/sample.tar.gz"
echo
for s in sample.zip sample.7z; do
  step "kestravon preview samples/$s -o $s.html"
  "$k" preview "$samples/$s" -o "$work/$s.html"
  grep -o '<p>[^<]*</p>' "$work/$s.html" | head -1
done

step "kestravon detect / list"
for s in sample.tar.gz sample.zip sample.7z; do printf '%-14s %s\n' "$s" "$("$k" detect "$samples/$s")"; done
"$k" list "$samples/sample.7z"

step "kestravon extract samples/sample.zip out --skip-junk"
"$k" extract "$samples/sample.zip" "$work/out" --skip-junk | tail -1
step "kestravon extract again with --on-conflict rename"
"$k" extract "$samples/sample.zip" "$work/out" --on-conflict rename | tail -2

cd "$work/out"
step "kestravon create (zip, 7z, tar.zst, gz)"
"$k" create "$work/new.zip" "Kestravon sample"
"$k" create "$work/new.7z" "Kestravon sample" --preset best
"$k" create "$work/new.tar.zst" "Kestravon sample" --preset fast
"$k" create "$work/notes.gz" "Kestravon sample/docs/notes-1.txt"
ls -l "$work"/new.* "$work/notes.gz" | awk '{print $5, $9}'

# A throw-away password for the demonstration, never shown.
KESTRAVON_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export KESTRAVON_PASSWORD
step "kestravon create --encrypt --encrypt-names secret.7z; list without the password"
"$k" create "$work/secret.7z" "Kestravon sample" --encrypt --encrypt-names
env -u KESTRAVON_PASSWORD "$k" list "$work/secret.7z" || echo "(exit status $?)"

step "kestravon convert new.tar.zst -> converted.zip, then test"
"$k" convert "$work/new.tar.zst" "$work/converted.zip"
"$k" test "$work/converted.zip"

step "kestravon lock / unlock"
cp -r "Kestravon sample" "$work/Private"
locked=$("$k" lock "$work/Private" --remove-source)
echo "$locked"
head -c 16 "$locked" | od -c | head -1
"$k" unlock "$locked" --remove-source

step "kestravon split / join / sha256"
"$k" split "$work/new.7z" 2K
"$k" join "$work/new.7z.001" "$work/joined.7z"
"$k" sha256 "$work/new.7z"
"$k" sha256 "$work/joined.7z"

step "kestravon estimate"
for e in txt jpg; do printf '%s %s\n' "$e" "$("$k" estimate "$e" --preset normal)"; done
