#include "codec/crc32.hpp"

#include <algorithm>

#include <zlib.h>
#if KESTRAVON_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace kestravon::codec {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
#if KESTRAVON_HAVE_ISAL
    // The same CRC-32 as zlib's, with the carry-less multiply instructions where the CPU has them.
    return crc32_gzip_refl(crc, data.data(), data.size());
#else
    uLong c = crc;
    while (!data.empty()) {
        std::size_t k = std::min<std::size_t>(data.size(), 1u << 30);
        c = ::crc32(c, data.data(), static_cast<uInt>(k));
        data = data.subspan(k);
    }
    return static_cast<std::uint32_t>(c);
#endif
}

std::uint32_t crc32_byte(std::uint32_t reg, std::uint8_t b) {
    static_assert(sizeof(z_crc_t) >= 4);
    const z_crc_t* table = get_crc_table();
    return static_cast<std::uint32_t>(table[(reg ^ b) & 0xFF]) ^ (reg >> 8);
}

}  // namespace kestravon::codec
