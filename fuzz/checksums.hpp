// Makes the header checksums of a 7z or RAR archive right, so that mutated headers reach the
// parsers behind the checksum checks. Only what lies within the bytes is touched; anything
// that does not parse is left as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "format.hpp"
#include "sevenz/reader.hpp"

namespace kestravon::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc_of(const Bytes& v, std::size_t from, std::size_t to) {
    return sevenz::crc32_update(0, std::span<const std::uint8_t>(v.data() + from, to - from));
}

inline void put_le(Bytes& v, std::size_t at, std::uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

inline std::uint64_t get_le(const Bytes& v, std::size_t at, int n) {
    std::uint64_t x = 0;
    for (int i = n - 1; i >= 0; --i) x = (x << 8) | v[at + i];
    return x;
}

// 7z at `base`: the header's CRC (where the start header's offset and size fit in the bytes),
// then the start header's CRC.
inline void fix_7z(Bytes& v, std::size_t base = 0) {
    if (v.size() < base + 32) return;
    const std::size_t room = v.size() - base - 32;
    const std::uint64_t offset = get_le(v, base + 12, 8), length = get_le(v, base + 20, 8);
    if (offset <= room && length <= room - offset) {
        const std::size_t at = base + 32 + static_cast<std::size_t>(offset);
        put_le(v, base + 28, crc_of(v, at, at + static_cast<std::size_t>(length)), 4);
    }
    put_le(v, base + 8, crc_of(v, base + 12, base + 32), 4);
}

// A RAR 5 variable-length number in [at, end); false when it runs past `end`.
inline bool vint(const Bytes& v, std::size_t& at, std::size_t end, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
        const std::uint8_t b = v[at++];
        out |= std::uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// RAR 5 blocks: CRC32 | size (vint) | header of that size (type, flags, [extra size], [data size], ...) | data.
inline void fix_rar5(Bytes& v, std::size_t pos) {
    for (int blocks = 0; blocks < 256 && pos + 5 <= v.size(); ++blocks) {
        std::size_t at = pos + 4;
        std::uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
        if (!vint(v, at, v.size(), size) || size > v.size() - at) return;
        const std::size_t end = at + static_cast<std::size_t>(size);
        put_le(v, pos, crc_of(v, pos + 4, end), 4);
        if (!vint(v, at, end, type) || !vint(v, at, end, flags)) return;
        if ((flags & 1) && !vint(v, at, end, extra)) return;
        if ((flags & 2) && !vint(v, at, end, data)) return;
        if (type == 4 || type == 5) return;  // encrypted headers follow, or the end
        if (data > v.size() - end) return;
        pos = end + static_cast<std::size_t>(data);
    }
}

// RAR 4 blocks: CRC16 | type | flags | size (16 bits) | [data size (32 bits) with flag 0x8000] ... | data.
inline void fix_rar4(Bytes& v, std::size_t pos) {
    for (int blocks = 0; blocks < 256 && pos + 7 <= v.size(); ++blocks) {
        const std::uint8_t type = v[pos + 2];
        const std::uint64_t flags = get_le(v, pos + 3, 2), size = get_le(v, pos + 5, 2);
        if (size < 7 || size > v.size() - pos) return;
        put_le(v, pos, crc_of(v, pos + 2, pos + static_cast<std::size_t>(size)) & 0xFFFF, 2);
        if ((type == 0x73 && (flags & 0x80)) || type == 0x7B) return;  // encrypted headers follow, or the end
        const std::uint64_t data = (flags & 0x8000) && size >= 11 ? get_le(v, pos + 7, 4) : 0;
        if (data > v.size() - pos - size) return;
        pos += static_cast<std::size_t>(size + data);
    }
}

// The bytes with the checksums of whichever of these formats they start with made right: 7z,
// a lock file (a 7z behind its 16-byte magic), RAR 5, RAR 4.
inline Bytes with_checksums(Bytes v) {
    static const char k7z[] = "7z\xBC\xAF\x27\x1C";
    static const char kRar5[] = "Rar!\x1A\x07\x01\x00";
    static const char kRar4[] = "Rar!\x1A\x07\x00";
    auto starts = [&](const char* sig, std::size_t n, std::size_t at = 0) {
        return v.size() >= at + n && std::memcmp(v.data() + at, sig, n) == 0;
    };
    if (starts(k7z, 6)) fix_7z(v);
    else if (starts(kLockMagic, 16) && starts(k7z, 6, 16)) fix_7z(v, 16);
    else if (starts(kRar5, 8)) fix_rar5(v, 8);
    else if (starts(kRar4, 7)) fix_rar4(v, 7);
    return v;
}

// The largest dictionary a RAR 5 file or service header of `v` asks for (0 without one). The
// UnRAR library allocates a member's dictionary before it decodes anything, so a mutated
// header can ask for up to 4 GiB: more than the fuzzer's memory limit, though not a fault.
inline std::uint64_t largest_rar5_dictionary(const Bytes& v) {
    static const char kRar5[] = "Rar!\x1A\x07\x01\x00";
    if (v.size() < 8 || std::memcmp(v.data(), kRar5, 8) != 0) return 0;
    std::uint64_t largest = 0;
    std::size_t pos = 8;
    for (int blocks = 0; blocks < 256 && pos + 5 <= v.size(); ++blocks) {
        std::size_t at = pos + 4;
        std::uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
        if (!vint(v, at, v.size(), size) || size > v.size() - at) break;
        const std::size_t end = at + static_cast<std::size_t>(size);
        if (!vint(v, at, end, type) || !vint(v, at, end, flags)) break;
        if ((flags & 1) && !vint(v, at, end, extra)) break;
        if ((flags & 2) && !vint(v, at, end, data)) break;
        if (type == 4 || type == 5) break;  // encrypted headers follow, or the end
        if (type == 2 || type == 3) {
            // file flags, unpacked size, attributes, [time], [CRC], compression information
            std::uint64_t file_flags = 0, unpacked = 0, attributes = 0, info = 0;
            if (vint(v, at, end, file_flags) && vint(v, at, end, unpacked) &&
                vint(v, at, end, attributes)) {
                if (file_flags & 2) at += 4;
                if (file_flags & 4) at += 4;
                if (at <= end && vint(v, at, end, info)) {
                    const unsigned shift = static_cast<unsigned>((info >> 10) & 0x1F);
                    largest = std::max(largest, shift >= 40 ? UINT64_MAX : std::uint64_t(128 * 1024) << shift);
                }
            }
        }
        if (data > v.size() - end) break;
        pos = end + static_cast<std::size_t>(data);
    }
    return largest;
}


}  // namespace kestravon::fuzz
