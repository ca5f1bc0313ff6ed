// How many threads an operation's `threads` option asks for.
#pragma once

#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestravon {

// The threads an operation uses for `requested` (the options' `threads`): 0 is one per core
// the process may run on (its CPU affinity where the system has one, so a process confined to
// two cores of a large machine uses two).
inline unsigned worker_count(std::uint32_t requested) {
    if (requested != 0) return requested;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

}  // namespace kestravon
