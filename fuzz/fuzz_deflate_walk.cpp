// The Deflate block walker on arbitrary bytes: it refuses them or finds a stream that ends in
// the last byte; a stream it continues walks on with another final block after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/deflate_walk.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> s(data, data + size);
    auto b = codec::walk_deflate(s);
    if (!b) return 0;
    if ((b->end_bit + 7) / 8 != size || b->final_header_bit >= b->end_bit) std::abort();
    if (!codec::continue_deflate(s)) std::abort();
    // An empty final block with the fixed codes after the continued stream.
    s.push_back(0x03);
    s.push_back(0x00);
    if (!codec::walk_deflate(s)) std::abort();
    return 0;
}
