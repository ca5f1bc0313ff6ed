// The pieces of a bzip2 stream that can be decoded apart: its blocks, found by their 48-bit
// signatures at any bit offset, and the decoding of one block on its own.
//
// A stream is "BZh" and a level digit, then blocks that each begin with the block signature
// 0x314159265359 and the block's CRC, then the end signature 0x177245385090, the combined CRC
// (each block's CRC folded in as crc = rotl(crc, 1) ^ block_crc) and padding to a byte. Blocks
// are not byte aligned and carry no length: a block ends where the next signature begins.
// The signatures may also occur by chance inside compressed data, so a signature found is a
// candidate only, until the block before it decodes with its CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/bzip2_block.hpp"

namespace kestravon::codec::bzip2_split {

inline constexpr std::uint64_t kBlockSignature = 0x314159265359;
inline constexpr std::uint64_t kEndSignature = 0x177245385090;

// The most compressed bytes one block may take: the next signature lies within this many
// bytes of a block's start.
inline constexpr std::size_t kMaxBlockBytes = bzip2::kMaxBlockBytes;

struct Signature {
    std::uint64_t bit;  // where its first bit is, counted from the start of the data
    bool end;           // the end signature (else a block signature)
    friend bool operator==(const Signature&, const Signature&) = default;
};

// Appends the signatures that begin in the bytes [from, to) of `data` (any bit offset within
// those bytes) and lie wholly inside `data`, in the order of their bits.
void find_signatures(std::span<const std::uint8_t> data, std::size_t from, std::size_t to, std::vector<Signature>& out);

// `n` (at most 32) bits of `data` from bit `bit` on, the first one the most significant.
std::uint32_t bits_at(std::span<const std::uint8_t> data, std::uint64_t bit, unsigned n);

enum class BlockResult {
    ok,         // the block decoded into `out` and its CRC matches
    more,       // the block read well and `out` holds its first bytes: drain_block() gives the rest
    damaged,    // the bits do not make a block (or the end signature stands there), or the CRC differs
    truncated,  // the data end inside the block
};

struct Decoded {
    BlockResult result = BlockResult::damaged;
    std::uint64_t end = 0;  // ok: the bit just after the block, where the next signature starts
};

// Decodes the block whose signature starts at bit `begin` of `data`, of a stream of `level`,
// into `out` (replacing what it held), with `decoder`, giving at most about `limit` bytes
// (a block of long runs may expand to some 46 MB). Reads no bit past `data`. The one place
// that decodes a block apart from its stream.
Decoded decode_block(std::span<const std::uint8_t> data, std::uint64_t begin, int level, std::vector<std::uint8_t>& out,
                     bzip2::BlockDecoder& decoder, std::size_t limit);
// The next bytes of a block that gave BlockResult::more, in place of what `out` held: ok once
// the last were given and the CRC matches, more while some are left, or damaged.
BlockResult drain_block(bzip2::BlockDecoder& decoder, std::vector<std::uint8_t>& out, std::size_t limit);

}  // namespace kestravon::codec::bzip2_split
