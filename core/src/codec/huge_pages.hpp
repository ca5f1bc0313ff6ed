// Memory mapped on its own at a 2 MiB boundary, so that the system can back it with huge pages:
// a large dictionary or model touched for the first time then takes few page faults, and its
// scattered reads few TLB misses.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace kestravon::codec::detail {

inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

// `n` rounded up to whole huge pages; 0 when that does not fit.
inline std::size_t huge_length(std::size_t n) {
    if (n > SIZE_MAX - kHugePage) return 0;
    return (n + kHugePage - 1) / kHugePage * kHugePage;
}

// `len` bytes (a multiple of the system's page size) starting at a huge-page boundary, with
// huge pages asked for; null when they cannot be had. Released with munmap(p, len).
inline std::uint8_t* map_huge(std::size_t len) {
    if (len == 0 || len > SIZE_MAX - kHugePage) return nullptr;
    void* p = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* b = static_cast<std::uint8_t*>(p);
    const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(b) % kHugePage) % kHugePage;
    if (lead) ::munmap(b, lead);
    if (kHugePage - lead) ::munmap(b + lead + len, kHugePage - lead);
    b += lead;
#ifdef MADV_HUGEPAGE
    ::madvise(b, len, MADV_HUGEPAGE);
#endif
    return b;
}

}  // namespace kestravon::codec::detail
