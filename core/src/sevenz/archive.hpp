// The 7z container's on-disk structures, as the reader parses them and the writer emits them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sevenz/error.hpp"

namespace kestravon::sevenz {

inline constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t kSignatureHeaderSize = 32;

// Property identifiers of the header.
enum Prop : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnPackSize = 0x0C,
    kNumUnPackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};

// Coder method identifiers (the id bytes read as a big-endian number).
namespace method {
inline constexpr std::uint64_t kCopy = 0x00;
inline constexpr std::uint64_t kDelta = 0x03;
inline constexpr std::uint64_t kX86 = 0x04;
inline constexpr std::uint64_t kPpc = 0x05;
inline constexpr std::uint64_t kIa64 = 0x06;
inline constexpr std::uint64_t kArm = 0x07;
inline constexpr std::uint64_t kArmt = 0x08;
inline constexpr std::uint64_t kSparc = 0x09;
inline constexpr std::uint64_t kArm64 = 0x0A;
inline constexpr std::uint64_t kRiscv = 0x0B;
inline constexpr std::uint64_t kLzma2 = 0x21;
inline constexpr std::uint64_t kLzma = 0x030101;
inline constexpr std::uint64_t kBcjX86 = 0x03030103;
inline constexpr std::uint64_t kBcj2 = 0x0303011B;
inline constexpr std::uint64_t kBcjPpc = 0x03030205;
inline constexpr std::uint64_t kBcjIa64 = 0x03030401;
inline constexpr std::uint64_t kBcjArm = 0x03030501;
inline constexpr std::uint64_t kBcjArmt = 0x03030701;
inline constexpr std::uint64_t kBcjSparc = 0x03030805;
inline constexpr std::uint64_t kPpmd = 0x030401;
inline constexpr std::uint64_t kDeflate = 0x040108;
inline constexpr std::uint64_t kDeflate64 = 0x040109;
inline constexpr std::uint64_t kBzip2 = 0x040202;
inline constexpr std::uint64_t kAes = 0x06F10701;
}  // namespace method

// Limits that no sane archive reaches; they keep hostile headers from steering allocations.
inline constexpr std::uint64_t kMaxCodersInFolder = 64;
inline constexpr std::uint64_t kMaxStreamsInCoder = 64;
inline constexpr std::uint64_t kMaxEncodedHeader = std::uint64_t(1) << 28;
// An encoded header decodes to at most this many times the archive's size (and never less
// than kMinHeaderBound): a file list compresses well (the paths of a tree thousands of levels
// deep repeat every folder's name, near 3000-fold), but not by four orders of magnitude.
inline constexpr std::uint64_t kMaxHeaderRatio = 4096;
inline constexpr std::uint64_t kMinHeaderBound = std::uint64_t(1) << 20;
inline constexpr unsigned kMaxCyclesPower = 24;

struct Coder {
    std::uint64_t id = 0;
    std::uint32_t num_in = 1;   // packed side
    std::uint32_t num_out = 1;  // unpacked side
    std::vector<std::uint8_t> props;
};

struct BindPair {
    std::uint64_t in_index = 0;   // the input stream that is fed...
    std::uint64_t out_index = 0;  // ...by this output stream
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> binds;
    std::vector<std::uint64_t> packed;        // input stream indices read from pack streams
    std::vector<std::uint64_t> unpack_sizes;  // one per output stream
    std::optional<std::uint32_t> crc;
    // Derived.
    std::uint64_t first_pack = 0;     // index of its first pack stream
    std::uint64_t main_out = 0;       // the output stream that is the folder's result
    std::uint64_t num_substreams = 1;
    bool encrypted = false;

    std::uint64_t total_in() const;
    std::uint64_t total_out() const;
    std::uint64_t unpack_size() const { return unpack_sizes[main_out]; }
};

struct StreamsInfo {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    // Substreams, flattened in folder order.
    std::vector<std::uint64_t> sub_sizes;
    std::vector<std::optional<std::uint32_t>> sub_crcs;
};

struct FileEntry {
    std::string name;
    std::uint64_t size = 0;
    bool has_stream = false;
    bool is_dir = false;
    bool is_anti = false;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> attributes;
    std::optional<std::uint64_t> mtime, ctime, atime;  // Windows FILETIME
    std::uint64_t folder = ~std::uint64_t(0);          // for entries with data
};

// 1601-01-01 to 1970-01-01 in 100 ns ticks.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

}  // namespace kestravon::sevenz
