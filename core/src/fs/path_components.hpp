// Walking the components of a member path or a "/"-separated path string.
#pragma once

#include <string_view>

namespace kestravon {

// Calls `visit` with each non-empty component of `path` in order ("/" separates components;
// runs of "/" and a leading or trailing "/" add no empty component). `visit` answers false to
// stop the walk, which then answers false too.
template <class Visit>
bool for_each_component(std::string_view path, Visit&& visit) {
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (!visit(path.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

}  // namespace kestravon
