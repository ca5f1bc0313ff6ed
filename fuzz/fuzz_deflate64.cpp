// Deflate64 decoding of arbitrary bytes: ends in data or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/deflate64.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto dec = codec::deflate64_decoder(std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data, size)));
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t total = 0;
    // Output can legitimately be about a thousand times the input; stop well before that matters.
    while (total < (std::size_t(16) << 20)) {
        auto n = dec->read(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    return 0;
}
