#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the interoperability peers need,
# skipping what is present. Run as root (or with sudo available).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache git
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libuchardet-dev libarchive-dev libisal-dev libdeflate-dev
  libexpected-dev libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  clang libc++-dev libc++abi-dev libclang-rt-14-dev
  doxygen
  7zip zip unzip libarchive-tools xz-utils zstd bzip2 gzip tar
  chromium
  libunrar-dev unrar rar
  zsh fish man-db groff-base
)
if [ "${KESTRAVON_BENCH_SETUP:-0}" = 1 ]; then
  packages+=(hyperfine time jq libbenchmark-dev p7zip-full p7zip-rar pigz pbzip2)
fi

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

# The UnRAR library, unrar and rar are in Debian's non-free component. When the machine's
# sources do not carry it, a second entry adds it with the URIs, suites and signing key of the
# machine's own Debian entry (a deb822 .sources file or a one-line sources.list).
has_candidate() {
  local c
  c=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$c" ] && [ "$c" != "(none)" ]
}
debian_entry_deb822() {
  # Prints "URIs|Suites|Signed-By" of the first deb822 stanza whose suites hold the release's
  # codename (not its security suite).
  local codename="$1" f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v code="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "" && comps ~ /(^| )main( |$)/) {
          n = split(suites, s, " "); ok = 0
          for (i = 1; i <= n; i++) if (s[i] == code) ok = 1
          if (ok && !done) { print uris "|" suites "|" key; done = 1 }
        }
        types = uris = suites = comps = key = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { line = $0; field = tolower(line); sub(/:.*/, "", field); val = line; sub(/^[^:]*:[ \t]*/, "", val) }
      field == "types" { types = val }
      field == "uris" { uris = val }
      field == "suites" { suites = val }
      field == "components" { comps = val }
      field == "signed-by" { key = val }
      END { flush() }' "$f"
  done | head -n 1
}
debian_entry_list() {
  # The same from one-line entries: "deb [options] URI suite components...".
  local codename="$1"
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v code="$codename" '
    $1 == "deb" {
      key = ""; i = 2
      if ($2 ~ /^\[/) {
        opts = ""
        for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
        if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
      }
      uri = $i; suite = $(i + 1); main = 0
      for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
      if (main && suite == code) { uris[uri] = 1; keys[uri] = key; order[++n] = uri }
      if (main && index(suite, code "-") == 1 && suite !~ /security/) extra[uri] = extra[uri] " " suite
    }
    END { if (n) { u = order[1]; print u "|" code extra[u] "|" keys[u] } }'
}
enable_non_free() {
  local codename entry uris suites key target=/etc/apt/sources.list.d/kestravon-non-free.sources
  [ -f "$target" ] && return 0
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "setup: no release codename in /etc/os-release; cannot add the non-free component" >&2
    return 1
  fi
  entry=$(debian_entry_deb822 "$codename")
  [ -n "$entry" ] || entry=$(debian_entry_list "$codename")
  if [ -z "$entry" ]; then
    echo "setup: no Debian source entry for $codename found; add the non-free component by hand" >&2
    return 1
  fi
  IFS='|' read -r uris suites key <<<"$entry"
  echo "setup: adding Debian's non-free component ($uris, $suites)"
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: $suites"
    echo "Components: non-free"
    [ -z "$key" ] || echo "Signed-By: $key"
  } | $SUDO tee "$target" >/dev/null
  $SUDO apt-get update -qq
}
if ! has_candidate libunrar-dev; then
  $SUDO apt-get update -qq
  has_candidate libunrar-dev || enable_non_free
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
