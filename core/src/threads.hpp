// How many threads an operation's `threads` option asks for.
#pragma once

#include <cstdint>
#include <thread>

namespace kestravon {

// The threads an operation uses for `requested` (the options' `threads`): 0 is one per core.
inline unsigned worker_count(std::uint32_t requested) {
    if (requested != 0) return requested;
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

}  // namespace kestravon
