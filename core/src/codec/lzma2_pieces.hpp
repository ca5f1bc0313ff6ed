// An LZMA2 stream is a chain of chunks whose headers can be walked without decoding. A chunk
// that resets the dictionary starts a piece that decodes without anything before it, so the
// pieces of one stream can be decoded on several threads and their output joined in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/lzma.hpp"
#include "io/io.hpp"

namespace kestravon::codec {

// One chunk header of an LZMA2 stream.
struct Lzma2Chunk {
    enum class Kind { End, Stored, Lzma };
    Kind kind = Kind::End;
    bool dict_reset = false;     // the chunk starts with an empty dictionary (a piece starts here)
    std::size_t header = 1;      // header bytes
    std::uint32_t packed = 0;    // bytes after the header
    std::uint32_t unpacked = 0;  // bytes it decodes to
};

// The header at the start of `bytes`: absent when its control byte is not one of a chunk;
// `need` is set instead when `bytes` holds too little of it.
std::optional<Lzma2Chunk> parse_lzma2_chunk(std::span<const std::uint8_t> bytes, bool& need);

// The decoded sizes of the pieces of the LZMA2 stream read from `in`, walking the chunk headers
// only; absent when the headers are not those of a whole stream.
io::IoResult<std::optional<std::vector<std::uint64_t>>> lzma2_piece_sizes(io::Reader& in);

// The largest piece decoded whole on a worker; a larger piece is decoded as it is read.
inline constexpr std::uint64_t kLzma2PieceBound = std::uint64_t(64) << 20;

// A decoder of the raw LZMA2 stream `in` (dictionary `dict`, at most `size` bytes of output)
// whose pieces decode on `threads` workers, at most one piece per worker in flight, each
// piece's input and output held whole (a piece past `piece_bound` decodes as it is read
// instead). The output and its failures are those of lzma_decoder() on the same stream: a
// piece that fails on a worker is decoded again as it is read, up to its failure.
std::unique_ptr<io::Reader> lzma2_pieces_decoder(std::unique_ptr<io::Reader> in, std::uint32_t dict,
                                                 std::uint64_t size, unsigned threads, const LzmaWording& words = {},
                                                 std::uint64_t piece_bound = kLzma2PieceBound);

}  // namespace kestravon::codec
