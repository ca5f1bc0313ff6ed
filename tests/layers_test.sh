#!/usr/bin/env bash
# Holds the layers of core/src (core/src/README.md): every #include "folder/..." of a folder
# must be one that folder may include, and the codec and crypto libraries are included only
# by codec/ and crypto/ (the RAR backends by rar/).
#   layers_test.sh SOURCE_DIR          checks SOURCE_DIR/core/src
#   layers_test.sh --self-test         checks that a tree with faults is refused
set -uo pipefail

# Which folders each folder may include ("root" is core/src itself: the operations).
declare -A allowed=(
  [root]="root create extract zip sevenz tar rar codec crypto io fs text"
  [create]="root create extract zip sevenz tar rar codec crypto io fs text"
  [extract]="root create extract zip sevenz tar rar codec crypto io fs text"
  [zip]="zip codec crypto io fs text"
  [sevenz]="sevenz codec crypto io fs text"
  [tar]="tar codec crypto io fs text"
  [rar]="rar codec crypto io fs text"
  [codec]="codec io"
  [crypto]="crypto"
  [fs]="fs io text"
  [io]="io"
  [text]="text"
)
# Library headers, by the folders that may include them.
codec_libs='zlib\.h|zconf\.h|bzlib\.h|lzma\.h|lzma/|zstd\.h|zstd_errors\.h|zdict\.h|isa-l/|isa-l\.h|libdeflate\.h'
crypto_libs='openssl/'
rar_libs='archive\.h|archive_entry\.h|dll\.hpp|unrar/'

check() {
  local src="$1" bad=0 hit file folder line quoted target tfolder
  while IFS= read -r hit; do
    file="${hit%%:*}"
    line="${hit#*:}"
    folder="${file#"$src"/}"
    if [[ "$folder" == */* ]]; then folder="${folder%%/*}"; else folder=root; fi
    if [[ -z "${allowed[$folder]+x}" ]]; then
      echo "$file: folder $folder has no place in the layers (add it to core/src/README.md and this test)"
      bad=1
      continue
    fi
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
    quoted="${BASH_REMATCH[1]}"
    target="${BASH_REMATCH[2]}"
    if [[ "$target" =~ ^($codec_libs) ]]; then
      [[ "$folder" == codec ]] && continue
      echo "$file: $target is a codec library: only codec/ includes it"
      bad=1
    elif [[ "$target" =~ ^($crypto_libs) ]]; then
      [[ "$folder" == crypto ]] && continue
      echo "$file: $target is a crypto library: only crypto/ includes it"
      bad=1
    elif [[ "$target" =~ ^($rar_libs) ]]; then
      [[ "$folder" == rar ]] && continue
      echo "$file: $target is a RAR backend library: only rar/ includes it"
      bad=1
    elif [[ "$quoted" == '"' && "$target" != kestravon/* ]]; then
      # A name without a folder is the including file's neighbour when one exists, else
      # an operations header.
      if [[ "$target" == */* ]]; then tfolder="${target%%/*}"
      elif [[ -e "$(dirname "$file")/$target" ]]; then tfolder="$folder"
      else tfolder=root; fi
      if [[ " ${allowed[$folder]} " != *" $tfolder "* ]]; then
        echo "$file: $folder/ may not include $target ($tfolder/ is not below it)"
        bad=1
      fi
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include' --include='*.cpp' --include='*.hpp' --include='*.h' "$src" | sort)
  return $bad
}

if [[ "${1:-}" == "--self-test" ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work"/{zip,codec,fs,rar}
  printf '#include <zlib.h>\n#include "codec/codec.hpp"\n' > "$work/codec/gzip.cpp"
  printf '#include "io/io.hpp"\n#include <archive.h>\n' > "$work/rar/engine.cpp"
  printf '#include "dll.hpp"\n#include "rar/engine.hpp"\n' > "$work/rar/unrar.cpp"
  check "$work" > /dev/null || { echo "self-test: a sound tree was refused"; exit 1; }
  faults=(
    'zip/reader.cpp|#include "extract/extract.hpp"'
    'zip/writer.cpp|#include "error.hpp"'
    'zip/methods.cpp|#include "sevenz/coders.hpp"'
    'codec/xz.cpp|#include "fs/fs.hpp"'
    'fs/fs.cpp|  #  include "codec/codec.hpp"'
    'zip/crc.cpp|#include <zlib.h>'
    'zip/aes.cpp|#include <openssl/evp.h>'
    'codec/aes.cpp|#include <openssl/evp.h>'
    'convert.cpp|#include <lzma.h>'
    'extract/rar.cpp|#include <archive.h>'
    'extract/unrar.cpp|#include "dll.hpp"'
    'misc/x.cpp|#include "io/io.hpp"'
  )
  for f in "${faults[@]}"; do
    path="${f%%|*}" text="${f#*|}"
    mkdir -p "$(dirname "$work/$path")"
    printf '%s\n' "$text" > "$work/$path"
    if check "$work" > /dev/null; then echo "self-test: $path with '$text' was accepted"; exit 1; fi
    rm -f "$work/$path"
    rmdir "$work/misc" 2>/dev/null || true
  done
  echo "the layer check refuses each fault"
  exit 0
fi

check "$1/core/src" || exit 1
echo "core/src keeps its layers"
