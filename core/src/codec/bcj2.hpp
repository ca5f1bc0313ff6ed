// BCJ2: the x86 branch converter with four input streams.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "io/io.hpp"

namespace kestravon::codec {

// Rebuilds `unpack_size` bytes of x86 code from the four streams of a BCJ2 coder, in
// coder-input order: the main stream, the CALL targets, the JMP/Jcc targets and the
// range-coded selector bits. A stream that ends early, or a missing stream, is an error
// from read().
std::unique_ptr<io::Reader> bcj2_decoder(std::array<std::unique_ptr<io::Reader>, 4> inputs,
                                         std::uint64_t unpack_size);

}  // namespace kestravon::codec
