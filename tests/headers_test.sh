#!/usr/bin/env bash
# The public headers compile on their own as C11 and C++20 with both compilers (the C header
# also as C99 and with every warning), with the generated version header beside them.
set -euo pipefail
inc="$1/core/include"
gen="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/c.c" <<'C'
#include <kestravon/kestravon.h>
static int entry(const kestravon_entry *e, void *user) { (void)e; (void)user; return 1; }
int main(void) {
  char *p = kestravon_preview("x");
  kestravon_error err = KESTRAVON_ERROR_INIT;
  kestravon_list_options lo = {sizeof(kestravon_list_options), NULL, NULL, NULL, KESTRAVON_THREADS_PER_CORE};
  kestravon_preview_free(p);
  if (kestravon_list("x", &lo, entry, NULL, &err) != KESTRAVON_OK) kestravon_error_clear(&err);
  return KESTRAVON_VERSION_MAJOR + (kestravon_version() ? 0 : 1);
}
C
printf '#include <kestravon/kestravon.hpp>\nint main() { return kestravon::level(kestravon::Preset::Fast) == 1 ? 0 : 1; }\n' > "$work/cpp.cpp"
for cc in gcc clang; do
  command -v $cc >/dev/null || continue
  for std in c99 c11; do
    $cc -std=$std -Wall -Wextra -Werror -pedantic -I"$inc" -I"$gen" -c "$work/c.c" -o "$work/c-$cc-$std.o"
  done
done
g++ -std=c++20 -Wall -Wextra -Werror -I"$inc" -I"$gen" -c "$work/cpp.cpp" -o "$work/cpp-gcc.o"
g++ -std=c++17 -Wall -Wextra -Werror -pedantic -I"$inc" -I"$gen" -x c++ -c "$work/c.c" -o "$work/c-as-cpp.o"
if command -v clang++ >/dev/null; then
  clang++ -std=c++20 -Wall -Wextra -Werror -I"$inc" -I"$gen" -c "$work/cpp.cpp" -o "$work/cpp-clang.o"
  clang++ -std=c++20 -stdlib=libc++ -Wall -Wextra -Werror -I"$inc" -I"$gen" -c "$work/cpp.cpp" -o "$work/cpp-libcxx.o"
fi
echo "headers compile as C99, C11 and C++20"
