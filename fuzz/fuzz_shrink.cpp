// Shrink decoding of arbitrary bytes (ZIP method 1).
// Input: two bytes of declared size (in units of 16 bytes), then the shrunk data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/shrink.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint64_t out_size = std::uint64_t(data[0] | (data[1] << 8)) * 16;
    auto dec = codec::shrink_decoder(
        std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data + 2, size - 2)), out_size);
    std::vector<std::uint8_t> buf(333);
    for (;;) {
        auto n = dec->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
