// Shrink (ZIP method 1): LZW with codes of 9 to 13 bits and partial clearing.
#pragma once

#include <cstdint>
#include <memory>

#include "io/io.hpp"

namespace kestravon::codec {

// Decodes up to `size` bytes (the entry's declared size); a code that names nothing, or a
// control code other than "wider codes" and "partial clear", fails the read.
std::unique_ptr<io::Reader> shrink_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size);

}  // namespace kestravon::codec
