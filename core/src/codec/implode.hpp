// Implode (ZIP method 6): LZ77 over a 4 or 8 KiB window with Shannon-Fano coded lengths,
// distances and, optionally, literals.
#pragma once

#include <cstdint>
#include <memory>

#include "io/io.hpp"

namespace kestravon::codec {

struct ImplodeParams {
    bool large_window = false;  // 8 KiB instead of 4 KiB (ZIP flag bit 1)
    bool literal_tree = false;  // three trees instead of two (ZIP flag bit 2)
};

// Decodes up to `size` bytes (the entry's declared size). A tree that does not describe a
// prefix code, or a code the trees do not define, fails the read; input that ends early
// ends the output early.
std::unique_ptr<io::Reader> implode_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size, ImplodeParams params);

}  // namespace kestravon::codec
