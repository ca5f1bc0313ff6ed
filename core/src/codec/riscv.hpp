// The RISC-V branch converter of 7z archives (method 0x0B), decoding side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "io/io.hpp"

namespace kestravon::codec {

// Undoes the converter in place over `buf`, whose first byte sits at stream position `pos`.
// Converts what can be decided with the bytes at hand and answers how many bytes are final;
// the rest must be presented again with what follows (at the end of the stream it stays as
// it is).
std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos);

// The converter over a stream; `start` is the position of the first byte (the coder's
// optional start-offset property).
std::unique_ptr<io::Reader> riscv_decoder(std::unique_ptr<io::Reader> in, std::uint32_t start = 0);

}  // namespace kestravon::codec
