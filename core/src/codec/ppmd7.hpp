// PPMd variant H with the 7z range coder (7z coder 030401).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "io/io.hpp"

namespace kestravon::codec {

// The largest PPMd model this build allocates, for either variant. The 7z coder could
// name up to 4 GiB; we refuse more than 2 GiB before allocating anything.
inline constexpr std::uint64_t kPpmdMaxMemory = std::uint64_t(1) << 31;

// `props` are the coder's five property bytes: the model order (2..64) and the model
// size in bytes, little-endian (2 KiB .. kPpmdMaxMemory). Bad properties fail here; the
// model's memory is taken here too, no more of it than `unpack_size` bytes can fill (the
// model decodes the same). Exactly `unpack_size` bytes are produced; damaged or
// truncated data is an error from read().
io::IoResult<std::unique_ptr<io::Reader>> ppmd7_decoder(std::unique_ptr<io::Reader> in,
                                                        std::span<const std::uint8_t> props,
                                                        std::uint64_t unpack_size);

}  // namespace kestravon::codec
