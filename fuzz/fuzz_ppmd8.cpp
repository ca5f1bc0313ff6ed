// PPMd variant I (ZIP method 98) decoding of arbitrary bytes, properties word included.
// The model-size field is narrowed to at most 16 MB and the output to 1 MiB per input (the most the
// PPMd H target can ask for) to keep runs fast.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/ppmd8.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::vector<std::uint8_t> in(data + 1, data + size);
    in[1] &= 0xF0;  // clears model-size bits 8-11
    const bool sized = data[0] & 1;
    auto dec = codec::ppmd8_decoder(std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(in)),
                                    sized ? std::optional<std::uint64_t>(data[0] * 97u) : std::nullopt);
    if (!dec) return 0;
    std::vector<std::uint8_t> buf(4096);
    std::size_t total = 0;
    while (total < (std::size_t(1) << 20)) {
        auto n = (*dec)->read(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    return 0;
}
