#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the interoperability peers need,
# skipping what is present. Run as root (or with sudo available).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache git
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libuchardet-dev libarchive-dev libisal-dev libdeflate-dev
  libexpected-dev libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  clang libc++-dev libc++abi-dev libclang-rt-14-dev
  7zip zip unzip libarchive-tools xz-utils zstd bzip2 gzip tar
  chromium
)
if [ "${KESTRAVON_BENCH_SETUP:-0}" = 1 ]; then
  packages+=(hyperfine time jq libbenchmark-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
