#!/usr/bin/env bash
# The main job: builds the command, previews the bundled sample archive and shows the
# other subcommands at work on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
k=build/cli/kestravon
sample=samples/sample.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== kestravon preview $sample"
$k preview "$sample"
echo
echo "== kestravon detect $sample"
$k detect "$sample"
echo "== kestravon estimate txt --preset best"
$k estimate txt --preset best
echo "== kestravon list $sample"
$k list "$sample" || true
echo "== kestravon extract $sample"
$k extract "$sample" "$work/out" || true
echo "== kestravon create sample.zip"
$k create "$work/sample.zip" "$work/out" && $k list "$work/sample.zip" || true
echo "== kestravon test / sha256"
$k test "$sample" || true
$k sha256 "$sample" || true
