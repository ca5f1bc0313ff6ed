// Windows FILETIME values (100 ns ticks since 1601-01-01 UTC) as Unix times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kestravon/kestravon.hpp"

namespace kestravon {

inline constexpr std::uint64_t kFiletimeTicksTo1970 = 116444736000000000ULL;

// Ticks before 1970 give a negative count, and a distance too large for int64_t is capped at its
// maximum.
inline FileTime from_filetime(std::uint64_t ticks) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t rel = ticks >= kFiletimeTicksTo1970
                           ? static_cast<std::int64_t>(std::min(ticks - kFiletimeTicksTo1970, kMax))
                           : -static_cast<std::int64_t>(kFiletimeTicksTo1970 - ticks);
    std::int64_t sec = rel / 10000000, frac = rel % 10000000;
    // Division truncates toward zero, but the nanoseconds must not be negative. One tick before
    // 1970 gives sec 0 and frac -1, which becomes sec -1 and 999999900 ns.
    if (frac < 0) {
        frac += 10000000;
        --sec;
    }
    return FileTime{sec, static_cast<std::uint32_t>(frac * 100)};
}

// Times before 1601 become 0, and anything finer than 100 ns is dropped.
inline std::uint64_t to_filetime(const FileTime& t) {
    if (t.seconds < -11644473600LL) return 0;
    return static_cast<std::uint64_t>(t.seconds + 11644473600LL) * 10000000ULL + t.nanoseconds / 100;
}

}  // namespace kestravon
