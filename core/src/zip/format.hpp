// ZIP on-disk structures: signatures, fixed record sizes, field offsets and
// little-endian access. Everything here follows the PKWARE application note and
// WinZip's AES description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "zip/error.hpp"

namespace kestravon::zip {

template <class T>
using ZipResult = tl::expected<T, ZipError>;

inline tl::unexpected<ZipError> zip_fail(ZipError e) { return tl::unexpected<ZipError>(std::move(e)); }
inline tl::unexpected<ZipError> invalid(std::string detail) { return zip_fail(ZipError::invalid(std::move(detail))); }

inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;

inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kMaxComment = 0xFFFF;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagEosMarker = 1u << 1;  // LZMA: the stream ends with an end marker
inline constexpr std::uint16_t kFlagImplodeLargeWindow = 1u << 1;  // Implode: an 8 KiB window
inline constexpr std::uint16_t kFlagImplodeLiteralTree = 1u << 2;  // Implode: three trees
inline constexpr std::uint16_t kFlagDescriptor = 1u << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr std::uint16_t kFlagUtf8 = 1u << 11;
inline constexpr std::uint16_t kFlagMaskedHeaders = 1u << 13;

// Compression methods.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kShrink = 1;
inline constexpr std::uint16_t kImplode = 6;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;
inline constexpr std::uint16_t kPpmd = 98;
inline constexpr std::uint16_t kAesMethod = 99;

// Extra field header IDs.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraAes = 0x9901;
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;
inline constexpr std::uint16_t kExtraNtfs = 0x000a;
inline constexpr std::uint16_t kExtraTimestamp = 0x5455;  // extended timestamp, UTC seconds

inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMax16 = 0xFFFFu;

// Host system in the upper byte of version-made-by.
inline constexpr std::uint16_t kHostUnix = 3;

// WinZip AES.
inline constexpr std::size_t kAesVerifierSize = 2;
inline constexpr std::size_t kAesAuthSize = 10;
inline constexpr unsigned kAesIterations = 1000;
inline constexpr std::size_t aes_key_size(unsigned strength) { return strength == 1 ? 16 : strength == 2 ? 24 : 32; }
inline constexpr std::size_t aes_salt_size(unsigned strength) { return strength == 1 ? 8 : strength == 2 ? 12 : 16; }

// Traditional PKWARE encryption header.
inline constexpr std::size_t kZipCryptoHeader = 12;

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends little-endian fields to a byte string.
struct ByteSink {
    std::vector<std::uint8_t>& out;
    void u16(std::uint16_t v) { std::uint8_t b[2]; put16(b, v); out.insert(out.end(), b, b + 2); }
    void u32(std::uint32_t v) { std::uint8_t b[4]; put32(b, v); out.insert(out.end(), b, b + 4); }
    void u64(std::uint64_t v) { std::uint8_t b[8]; put64(b, v); out.insert(out.end(), b, b + 8); }
    void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
};

// Walks the (id, size, data) records of an extra field; stops at a malformed tail.
template <class F>
void for_each_extra(std::span<const std::uint8_t> extra, F&& f) {
    std::size_t i = 0;
    while (i + 4 <= extra.size()) {
        std::uint16_t id = get16(&extra[i]);
        std::uint16_t len = get16(&extra[i + 2]);
        if (i + 4 + len > extra.size()) break;
        if (!f(id, extra.subspan(i + 4, len))) break;
        i += 4 + std::size_t(len);
    }
}

// MS-DOS date and time (date in the upper 16 bits) for a UTC time in seconds since 1970;
// times outside the format's range give 1980-01-01 00:00:00.
std::uint32_t dos_time(std::int64_t unix_seconds);
// The same in the local time zone, as MS-DOS times are read.
std::uint32_t dos_local_time(std::int64_t unix_seconds);

}  // namespace kestravon::zip
