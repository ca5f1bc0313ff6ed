// Walking a raw Deflate stream's blocks without producing its data: where its final block
// begins and where the stream ends, to the bit. The parallel Deflate encoder uses it to turn
// a complete stream that a one-shot compressor wrote into one that another stream's blocks
// may follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestravon::codec {

struct DeflateBounds {
    std::size_t final_header_bit = 0;  // the bit that marks the final block (its first header bit)
    std::size_t end_bit = 0;           // the bit after the final block's end-of-block code
};

// The bounds of the one Deflate stream that `stream` holds, which must end in the byte that
// holds its last bit; nothing for a stream that is cut short, malformed or followed by more
// bytes. Distances are not checked against the data before them.
std::optional<DeflateBounds> walk_deflate(std::span<const std::uint8_t> stream);

// Makes the complete Deflate stream in `stream` one that continues: its final block is marked
// as not final and an empty stored block follows it, so that the stream ends on a byte
// boundary and the blocks of another stream may follow. False (and `stream` unchanged) when
// walk_deflate refuses it.
bool continue_deflate(std::vector<std::uint8_t>& stream);

}  // namespace kestravon::codec
