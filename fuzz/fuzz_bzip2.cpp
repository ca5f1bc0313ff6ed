// bzip2 decoding of arbitrary bytes: ends in data or an error, never a crash or a hang, and
// agrees with libbz2's decoder on which inputs are good and on their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/bzip2_block.hpp"
#include "codec/codec.hpp"

using namespace kestravon;

namespace {

// The bytes a decoder gives, up to a cap; false on an error.
bool decode(io::Reader& r, std::string& out) {
    std::vector<std::uint8_t> buf(1 << 16);
    // Output can legitimately be tens of megabytes per block; stop well before that matters.
    while (out.size() < (std::size_t(8) << 20)) {
        auto n = r.read(buf);
        if (!n) return false;
        if (*n == 0) return true;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    std::string ours, ref;
    auto a = codec::bzip2_decoder(std::make_unique<io::MemoryReader>(in));
    const bool ok = decode(*a, ours);
    auto b = codec::bzip2::libbz2_decoder(std::make_unique<io::MemoryReader>(in));
    const bool ref_ok = decode(*b, ref);
    // A stream both decode whole gives the same bytes.
    if (ok && ref_ok && ours.size() < (std::size_t(8) << 20) && ours != ref) std::abort();
    // What we accept, libbz2 accepts (our decoder checks each block's CRC before its end is
    // given, libbz2 after, so only the other way round may differ within the cap).
    if (ok && !ref_ok && ours.size() < (std::size_t(8) << 20)) std::abort();
    return 0;
}
