#!/usr/bin/env bash
# Installs the library into a scratch prefix, builds the example host against the installed
# CMake package and pkg-config file, and runs it on the sample archive.
set -euo pipefail
build_dir="$1"; source_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" >/dev/null
"$work/example/example_host" "$source_dir/samples/sample.tar.gz" "$work/out"
test -f "$work/prefix/lib/pkgconfig/kestravon.pc" || test -f "$work/prefix/lib/x86_64-linux-gnu/pkgconfig/kestravon.pc"
pc=$(find "$work/prefix" -name kestravon.pc | head -1)
PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kestravon >/dev/null
PKG_CONFIG_PATH=$(dirname "$pc") c++ -std=c++20 "$source_dir/examples/host.cpp" -o "$work/host_pc" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kestravon)
"$work/host_pc" "$source_dir/samples/sample.tar.gz" "$work/out2" >/dev/null
echo "package test passed"
