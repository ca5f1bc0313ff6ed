// PPMd variant H (7z) decoding of arbitrary bytes.
// Input: order byte, model-size byte (x 64 KiB), 16-bit output size, then the coded stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/ppmd7.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t mem = (std::uint32_t(data[1] & 0x3F) + 1) << 16;
    std::uint8_t props[5] = {data[0], std::uint8_t(mem), std::uint8_t(mem >> 8), std::uint8_t(mem >> 16), std::uint8_t(mem >> 24)};
    std::uint64_t out_size = data[2] | (std::uint32_t(data[3]) << 8);
    auto dec = codec::ppmd7_decoder(std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data + 4, size - 4)),
                                    props, out_size * 16);
    if (!dec) return 0;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto n = (*dec)->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
