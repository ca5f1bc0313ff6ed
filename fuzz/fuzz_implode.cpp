// Implode decoding of arbitrary bytes (ZIP method 6).
// Input: a byte of ZIP flags (bit 1: 8 KiB window, bit 2: three trees), two bytes of declared
// size (in units of 16 bytes), then the imploded data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/implode.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    codec::ImplodeParams params{(data[0] & 2) != 0, (data[0] & 4) != 0};
    std::uint64_t out_size = std::uint64_t(data[1] | (data[2] << 8)) * 16;
    auto dec = codec::implode_decoder(
        std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data + 3, size - 3)), out_size, params);
    std::vector<std::uint8_t> buf(333);
    for (;;) {
        auto n = dec->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}
