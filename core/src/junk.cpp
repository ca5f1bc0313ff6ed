#include <array>

#include "kestravon/kestravon.hpp"
#include "fs/path_components.hpp"

namespace kestravon {

namespace {
constexpr std::array<std::string_view, 8> kJunkNames{".DS_Store", "__MACOSX",  ".Spotlight-V100", ".Trashes",
                                                     ".fseventsd", ".localized", "Thumbs.db",      "desktop.ini"};

bool junk_component(std::string_view c) {
    if (c.size() >= 2 && c[0] == '.' && c[1] == '_') return true;
    for (auto n : kJunkNames)
        if (c == n) return true;
    return false;
}
}  // namespace

bool is_junk(std::string_view path) {
    // Only "/" separates components; a root or "." or ".." component is never a junk name,
    // and U+FFFD repair cannot turn a component into one, so bytes are compared as they are.
    return !for_each_component(path, [](std::string_view c) { return !junk_component(c); });
}

}  // namespace kestravon
