// bzip2 streams decoded block by block on worker threads, against the one-thread decoder on
// the same bytes: where one succeeds the other gives the same bytes, where one fails the
// other fails too, and what the threaded decoder gives before failing begins what the
// one-thread decoder gives. Never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/codec.hpp"

using namespace kestravon;

namespace {

struct Outcome {
    std::vector<std::uint8_t> bytes;
    bool failed = false;
    bool capped = false;
};

Outcome decode(std::unique_ptr<io::Reader> dec) {
    Outcome o;
    std::vector<std::uint8_t> buf(1 << 16);
    // Output can legitimately be tens of thousands of times the input; stop before that matters.
    while (o.bytes.size() < (std::size_t(8) << 20)) {
        auto n = dec->read(buf);
        if (!n) {
            o.failed = true;
            return o;
        }
        if (*n == 0) return o;
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    o.capped = true;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = [&] { return std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(data, size)); };
    const Outcome one = decode(codec::bzip2_decoder(input()));
    const Outcome many = decode(codec::threaded_bzip2_decoder(input(), nullptr, 2));
    const std::size_t common = std::min(one.bytes.size(), many.bytes.size());
    if (!std::equal(many.bytes.begin(), many.bytes.begin() + static_cast<std::ptrdiff_t>(common), one.bytes.begin()))
        std::abort();
    if (one.capped || many.capped) return 0;
    if (one.failed != many.failed) std::abort();
    if (!one.failed && one.bytes != many.bytes) std::abort();
    return 0;
}
