#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds the example hosts against the installed
# package only: through the CMake package (C++ static, C and C++ over the shared library) and
# through pkg-config (a C program against the shared and the static library, a C++ program with
# libstdc++, and one with libc++ over the C interface and the shared library). Each host lists,
# extracts on a worker thread with progress and a cancellation, creates an encrypted 7z and
# reads one member back. The shared library must export the public interface and nothing else.
set -euo pipefail
build_dir="$1"; source_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample="$source_dir/samples/sample.tar.gz"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

run_host() {  # NAME COMMAND...: runs a host in a fresh work folder and checks what it did
  local name="$1"; shift
  mkdir -p "$work/run-$name"
  local out
  out=$("$@" "$sample" "$work/run-$name") || { echo "$name failed" >&2; exit 1; }
  grep -q "extraction stopped: cancelled" <<<"$out" || { echo "$name: no cancellation" >&2; echo "$out" >&2; exit 1; }
  grep -q "created an encrypted 7z" <<<"$out" || { echo "$name: no 7z" >&2; exit 1; }
  grep -q "read hello.c into memory: [1-9]" <<<"$out" || { echo "$name: no member read" >&2; exit 1; }
  echo "$name: ok"
}

# The CMake package.
cmake -S "$source_dir/examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
run_host cmake-cxx "$work/example/example_host"
run_host cmake-c "$work/example/example_host_c"
run_host cmake-capi "$work/example/example_host_capi"

# The pkg-config file: no language standard, the C++ runtime for a static link.
pc=$(find "$prefix" -name kestravon.pc | head -1)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir kestravon)
cflags=$(pkg-config --cflags kestravon)
case "$cflags" in *-std=*) echo "pkg-config gives a language standard: $cflags" >&2; exit 1 ;; esac
grep -q -- "-lstdc++\|-lc++" <<<"$(pkg-config --static --libs kestravon)" || { echo "no C++ runtime for static links" >&2; exit 1; }

cc -std=c11 -Wall -Wextra -Werror "$source_dir/examples/host.c" -o "$work/c_shared" $cflags \
  $(pkg-config --libs kestravon) -Wl,-rpath,"$libdir" -pthread
run_host pc-c-shared "$work/c_shared"
# A C program with the static library: everything else comes from the private fields.
static_libs=$(pkg-config --static --libs kestravon | sed 's/-lkestravon\b//')
cc -std=c11 "$source_dir/examples/host.c" -o "$work/c_static" $cflags "$libdir/libkestravon.a" $static_libs -pthread
if grep -q 'libkestravon' <<<"$(readelf -d "$work/c_static")"; then echo "the static host needs the shared library" >&2; exit 1; fi
run_host pc-c-static "$work/c_static"

c++ -std=c++20 "$source_dir/examples/host.cpp" -o "$work/cxx" $cflags $(pkg-config --libs kestravon) \
  -Wl,-rpath,"$libdir" -pthread
run_host pc-cxx-libstdc++ "$work/cxx"
if command -v clang++ >/dev/null; then
  clang++ -stdlib=libc++ -std=c++17 -Wall -Wextra -Werror "$source_dir/examples/host_capi.cpp" -o "$work/cxx_libcxx" \
    $cflags $(pkg-config --libs kestravon) -Wl,-rpath,"$libdir" -pthread
  grep -q 'libc++' <<<"$(ldd "$work/cxx_libcxx")" || { echo "the libc++ host does not use libc++" >&2; exit 1; }
  run_host pc-cxx-libc++ "$work/cxx_libcxx"
fi

# Exported symbols: every C function of kestravon.h, and nothing outside the public interface.
so=$(ls "$libdir"/libkestravon.so.* | head -1)
grep -q 'SONAME.*libkestravon\.so\.' <<<"$(readelf -d "$so")" || { echo "no SONAME" >&2; exit 1; }
exported=$(nm -D --defined-only "$so" | awk '{print $3}')
for fn in $(grep -o 'KESTRAVON_EXPORT [^(]*(' "$prefix/include/kestravon/kestravon.h" | grep -o 'kestravon_[a-z0-9_]*(' | tr -d '('); do
  grep -qx "$fn" <<<"$exported" || { echo "$fn is not exported" >&2; exit 1; }
done
stray=$(grep -v '^kestravon_' <<<"$exported" | c++filt | grep -v '^kestravon::' || true)
if [ -n "$stray" ]; then echo "exported outside the interface:" >&2; echo "$stray" >&2; exit 1; fi
inner=$(grep -v '^kestravon_' <<<"$exported" | c++filt | grep -E '^kestravon::(zip|sevenz|tar|rar|io|fs|text|codec|crypto|quicklook)::' || true)
if [ -n "$inner" ]; then echo "engine internals exported:" >&2; echo "$inner" >&2; exit 1; fi
echo "package test passed"
