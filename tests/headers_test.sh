#!/usr/bin/env bash
# The public headers compile on their own as C11 and C++20 with both compilers.
set -euo pipefail
inc="$1/core/include"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <kestravon/kestravon.h>\nint main(void) { char *p = kestravon_preview("x"); kestravon_preview_free(p); return 0; }\n' > "$work/c.c"
printf '#include <kestravon/kestravon.hpp>\nint main() { return kestravon::level(kestravon::Preset::Fast) == 1 ? 0 : 1; }\n' > "$work/cpp.cpp"
for cc in gcc clang; do
  command -v $cc >/dev/null || continue
  $cc -std=c11 -Wall -Wextra -Werror -pedantic -I"$inc" -c "$work/c.c" -o "$work/c-$cc.o"
done
g++ -std=c++20 -Wall -Wextra -Werror -I"$inc" -c "$work/cpp.cpp" -o "$work/cpp-gcc.o"
if command -v clang++ >/dev/null; then
  clang++ -std=c++20 -Wall -Wextra -Werror -I"$inc" -c "$work/cpp.cpp" -o "$work/cpp-clang.o"
  clang++ -std=c++20 -stdlib=libc++ -Wall -Wextra -Werror -I"$inc" -c "$work/cpp.cpp" -o "$work/cpp-libcxx.o"
fi
echo "headers compile as C11 and C++20"
