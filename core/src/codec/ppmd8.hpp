// PPMd variant I, revision 1, as ZIP method 98 stores it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "io/io.hpp"

namespace kestravon::codec {

// The member data starts with a 16-bit little-endian word: model order - 1 (bits 0-3),
// model size in MiB - 1 (bits 4-11) and the restoration method (bits 12-15: 0 restarts
// the model when memory runs out, 1 cuts it down; 2, freezing, is refused). The word is
// read and checked here, before the model is allocated. Without `unpack_size` the data
// ends at the stream's end mark; with it, exactly that many bytes are produced, and the model
// takes no more memory than that many bytes can fill (it decodes the same). Damaged or
// truncated data is an error from read().
io::IoResult<std::unique_ptr<io::Reader>> ppmd8_decoder(std::unique_ptr<io::Reader> in,
                                                        std::optional<std::uint64_t> unpack_size = std::nullopt);

}  // namespace kestravon::codec
