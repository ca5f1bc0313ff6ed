// bzip2 decoding of our own: one block at a time, and whole streams built on it.
//
// A block is read from a byte buffer at a bit offset that points at its 48-bit signature
// (the block signature 0x314159265359, or the stream's end signature 0x177245385090, which is
// followed by the stream's combined CRC). Reading decodes the Huffman stage, the move-to-front
// stage and the inverse Burrows-Wheeler transform; the block's bytes (the run-length stage
// undone) are then drained into caller buffers of any size, since one block may expand to
// about 46 MB. The block CRC is checked once the last byte is drained.
//
// Hostile input never makes a read or a write out of bounds: the decoder's memory is fixed
// by the level (about 8 bytes per block byte, allocated on the first block of that size) and
// every value read from the stream is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/codec.hpp"
#include "io/io.hpp"

namespace kestravon::codec::bzip2 {

// What reading a block found.
enum class Status {
    block,       // a data block, ready to drain
    stream_end,  // the end signature and the combined CRC (in `crc`)
    truncated,   // the buffer ends inside the block
    more,        // the same, read without `final`: resume() goes on once more input is there
    damaged,     // anything the format does not allow, or a CRC that does not match
};

struct BlockHead {
    Status status = Status::damaged;
    // The bit offset just after the block (after the combined CRC for stream_end), counted
    // from the start of the buffer given.
    std::uint64_t end_bit = 0;
    // The block CRC the block states, or the stream's combined CRC for stream_end.
    std::uint32_t crc = 0;
    // What is wrong, for truncated and damaged.
    const char* what = nullptr;
};

// More than the largest compressed size of a block an encoder can write, with its tables and
// selectors: a buffer that holds this many bytes after a block's start (or the rest of the
// input) holds the whole block.
inline constexpr std::size_t kMaxBlockBytes = 2600 * 1000;

// The CRC of the bzip2 format (CRC-32, most significant bit first) over `data`, continuing
// from `crc` (start with 0xFFFFFFFF, end with ~).
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

// Decodes blocks one after another; its buffers are reused from block to block.
class BlockDecoder {
public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Reads the block whose signature starts `bit` bits into `in`, from a stream whose header
    // states block size `level` (1..9, in hundreds of thousands of bytes). On Status::block,
    // drain() then gives its bytes. Bits past the end of `in` are never read. Unless `final`,
    // more input may follow `in`: a block that goes on past it gives Status::more.
    BlockHead read(std::span<const std::uint8_t> in, std::uint64_t bit, int level, bool final = true);
    // Goes on with the block that gave Status::more: `in` starts with the same bytes as the
    // buffer given before (it may have moved) and holds more of them.
    BlockHead resume(std::span<const std::uint8_t> in, bool final = true);

    // Writes the next decoded bytes of the block into `out`: their count, 0 once the block
    // is drained (or when nothing was read). -1 when the block's CRC does not match, once
    // its last byte was given (by the call after the one that gave it, if that gave any).
    std::ptrdiff_t drain(std::span<std::uint8_t> out);
    // True once every byte of the block was drained and its CRC matched.
    bool drained() const;
    // The CRC of the bytes drained so far (final once drained()).
    std::uint32_t crc() const;

    // With `defer`, a block read is left without its last stage (the inverse transform's walk
    // through several megabytes) until drain() or walk_together() does it.
    void set_deferred(bool defer);
    // Walks the blocks `a` and `b` have read (deferred) in one loop, so that the cache misses
    // of the two overlap.
    static void walk_together(BlockDecoder& a, BlockDecoder& b);

    // Reads the block and drains it whole into `out`: the count of bytes, or -1 when the block
    // is damaged, truncated, holds more than out.size() bytes or is not a data block (see
    // `head` for which). The simple call for a caller that decodes blocks into buffers.
    std::ptrdiff_t decode(std::span<const std::uint8_t> in, std::uint64_t bit, int level, std::span<std::uint8_t> out,
                          BlockHead& head);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The whole-stream decoder built on BlockDecoder: bzip2 streams one after another, each
// stream's combined CRC checked at its end. `end`, once set, stops it after the stream it is
// in. Its failures read "not a bzip2 stream" (a wrong signature), "corrupt bzip2 stream"
// (damage, worded by `words`) and the end of input (worded by `words`).
std::unique_ptr<io::Reader> stream_decoder(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end);

// libbz2's decoder over the same streams, with the same texts: the reference that the tests
// and the fuzz target compare the decoder above with.
std::unique_ptr<io::Reader> libbz2_decoder(std::unique_ptr<io::Reader> in);

}  // namespace kestravon::codec::bzip2
