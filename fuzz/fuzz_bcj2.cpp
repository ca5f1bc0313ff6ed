// BCJ2 decoding of arbitrary streams.
// Input: 16-bit output size, three 16-bit lengths (main, call, jump), then the four streams;
// the selector stream takes what is left.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/bcj2.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    auto u16 = [&](std::size_t o) { return std::size_t(data[o] | (data[o + 1] << 8)); };
    std::uint64_t out_size = u16(0) * 4;
    std::size_t pos = 8;
    std::array<std::unique_ptr<io::Reader>, 4> ins;
    for (int i = 0; i < 3; ++i) {
        std::size_t n = std::min(u16(2 + 2 * i), size - pos);
        ins[i] = std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data + pos, n));
        pos += n;
    }
    ins[3] = std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data + pos, size - pos));
    auto dec = codec::bcj2_decoder(std::move(ins), out_size);
    std::vector<std::uint8_t> buf(777);
    for (;;) {
        auto n = dec->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
