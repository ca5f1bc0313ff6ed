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

// Where a piece of an LZMA2 stream starts: in the stream and in its output.
struct Lzma2PieceStart {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};
// The last piece of the LZMA2 stream read from `in` that starts at or before output offset
// `at`, walking the chunk headers only; absent when the headers up to there are not those of a
// stream.
io::IoResult<std::optional<Lzma2PieceStart>> lzma2_piece_at(io::Reader& in, std::uint64_t at);

// The largest piece decoded whole on a worker (its output, and its input too); a larger piece
// is decoded as it is read. The largest piece a multi-threaded LZMA2 writer makes fits.
inline constexpr std::uint64_t kLzma2PieceBound = std::uint64_t(256) << 20;
// What the pieces held at once (their input and output) may take at most, whatever the threads.
inline constexpr std::uint64_t kLzma2HeldCap = std::uint64_t(1) << 30;

// The bytes the pieces of one stream may hold at once on `threads` workers with pieces of up
// to `piece_bound`: one bound per thread, at most kLzma2HeldCap and an eighth of the machine's
// memory. (One piece is always held, however large the budget: the smallest ever taken is
// therefore about twice the bound.)
std::uint64_t lzma2_held_budget(unsigned threads, std::uint64_t piece_bound = kLzma2PieceBound);

// A decoder of the raw LZMA2 stream `in` (dictionary `dict`, at most `size` bytes of output)
// whose pieces decode on `threads` workers, at most one piece per worker in flight, each
// piece's input and output held whole (a piece past `piece_bound` decodes as it is read
// instead). The pieces held at once, their input and output together, take at most `held`
// bytes (0: lzma2_held_budget()), or one piece when that piece alone is larger: a piece is cut
// from the input only as far as the budget allows, the rest once earlier pieces are read.
// The output and its failures are those of lzma_decoder() on the same stream: a piece that
// fails on a worker is decoded again as it is read, up to its failure.
std::unique_ptr<io::Reader> lzma2_pieces_decoder(std::unique_ptr<io::Reader> in, std::uint32_t dict,
                                                 std::uint64_t size, unsigned threads, const LzmaWording& words = {},
                                                 std::uint64_t piece_bound = kLzma2PieceBound,
                                                 std::uint64_t held = 0);

}  // namespace kestravon::codec
