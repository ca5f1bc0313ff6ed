// The RISC-V branch converter over arbitrary bytes: the stream decoder, read in pieces of
// changing size, gives what one pass over the whole input gives.
// Input: one byte that picks the piece sizes, four bytes of start position, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/riscv.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const unsigned pick = data[0];
    const std::uint32_t start = std::uint32_t(data[1]) | std::uint32_t(data[2]) << 8 | std::uint32_t(data[3]) << 16 |
                                std::uint32_t(data[4]) << 24;
    std::span<const std::uint8_t> body(data + 5, size - 5);

    std::vector<std::uint8_t> whole(body.begin(), body.end());
    codec::riscv_decode(whole, start);  // the tail it leaves stays as it is

    auto dec = codec::riscv_decoder(std::make_unique<io::MemoryReader>(body), start);
    std::vector<std::uint8_t> got, buf(1 + pick % 61);
    for (;;) {
        auto n = dec->read(buf);
        if (!n) std::abort();
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (got != whole) std::abort();
    return 0;
}
