// The final component of a path, as split, find_parts and lock name their outputs after it.
#pragma once

#include <optional>
#include <string>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {

struct FinalName {
    Path dir;          // the directory holding it; empty for a bare name
    Path path;         // dir joined with the component (trailing "/" and "." removed)
    std::string raw;   // the component's bytes
    std::string text;  // the component as UTF-8, malformed sequences replaced by U+FFFD
};

// Splits off the last component, ignoring empty and "." components ("a/b/" and "a/b/." give
// "b" in "a"). A path with nothing left, or ending in a root or "..", has no final component.
inline std::optional<FinalName> final_name(const Path& p) {
    Path dir, last;
    bool have = false;
    for (const Path& c : p) {
        if (c.empty() || c == ".") continue;
        if (have) dir /= last;
        last = c;
        have = true;
    }
    if (!have || last == ".." || last.has_root_directory() || last.has_root_name()) return std::nullopt;
    FinalName n;
    n.raw = last.string();
    n.text = text::utf8_repair(n.raw);
    n.path = dir / last;
    n.dir = std::move(dir);
    return n;
}

}  // namespace kestravon
