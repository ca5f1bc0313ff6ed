// Raw LZMA and LZMA2 decoding of arbitrary bytes by the decoder of our own: ends in data or an
// error, never a crash or a hang, and agrees with liblzma's decoder on the same chain: the same
// success or failure, the same bytes, the same bytes before a failure. The whole-buffer LZMA2
// decoding accepts only what liblzma decodes, with its bytes.
//
// The first six bytes choose the chain: byte 0 the kind (LZMA2, or LZMA ending at its size or
// marker, at a marker, at its size) and whether the input comes in small pieces, byte 1
// lc/lp/pb, byte 2 the dictionary, bytes 3 to 5 the output size. The stream follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/lzma.hpp"
#include "codec/lzma_dec.hpp"
#include "io/io.hpp"

using namespace kestravon;

namespace {

constexpr std::size_t kCap = std::size_t(4) << 20;

// Gives its bytes in pieces whose sizes the input's own bytes choose, so that chunk headers,
// chunks and symbols straddle the pieces.
class Pieces final : public io::Reader {
public:
    Pieces(std::span<const std::uint8_t> data, std::uint8_t seed) : data_(data), seed_(seed) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        static constexpr std::size_t steps[] = {1, 2, 5, 64, 65, 300, 4093, 70000};
        seed_ = static_cast<std::uint8_t>(seed_ * 37 + 11);
        std::size_t n = std::min({out.size(), data_.size() - at_, steps[seed_ % 8]});
        std::memcpy(out.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    std::uint8_t seed_;
};

// The bytes a decoder gives, up to the cap; false on an error.
bool decode(io::IoResult<std::unique_ptr<io::Reader>> r, std::string& out) {
    if (!r) return false;
    std::vector<std::uint8_t> buf(4093);
    while (out.size() < kCap) {
        auto n = (*r)->read(buf);
        if (!n) return false;
        if (*n == 0) return true;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    codec::LzmaChain chain;
    const unsigned kind = data[0] % 4;
    chain.lzma2 = kind == 0;
    chain.end = kind == 2 ? codec::LzmaChain::End::Marker
              : kind == 3 ? codec::LzmaChain::End::Size
                          : codec::LzmaChain::End::SizeOrMarker;
    unsigned props = data[1] % 225;
    chain.props.lc = props % 9;
    props /= 9;
    chain.props.lp = props % 5;
    chain.props.pb = props / 5;
    if (!chain.lzma2 && chain.props.lc + chain.props.lp > 4) chain.props.lc = 4 - chain.props.lp;
    // Dictionaries of 4 KiB to 8 MiB, some of sizes no header states.
    chain.props.dict = (std::uint32_t(4096) << (data[2] % 12)) + (data[2] >= 128 ? 4096 + 17 : 0);
    chain.size = (std::uint64_t(data[3]) << 16 | std::uint64_t(data[4]) << 8 | data[5]) % (kCap / 2);
    const std::span<const std::uint8_t> in(data + 6, size - 6);

    std::string ours, ref;
    std::unique_ptr<io::Reader> src;
    if (data[0] & 4) src = std::make_unique<Pieces>(in, data[2]);
    else src = std::make_unique<io::MemoryReader>(in);
    const bool ok = decode(codec::lzma_decoder(std::move(src), chain), ours);
    const bool ref_ok = decode(codec::liblzma_decoder(std::make_unique<io::MemoryReader>(in), chain), ref);
    const bool capped = ours.size() >= kCap || ref.size() >= kCap;
    if (!capped && ok != ref_ok) std::abort();
    const std::size_t n = std::min(ours.size(), ref.size());
    if (ours.compare(0, n, ref, 0, n) != 0) std::abort();
    if (ok && ref_ok && !capped && ours != ref) std::abort();

    if (chain.lzma2 && !capped) {
        // The same dictionary as liblzma was given.
        const std::uint64_t dict = std::max<std::uint64_t>(std::min<std::uint64_t>(chain.props.dict, chain.size), 4096);
        std::vector<std::uint8_t> out(ref.size() + codec::lzmadec::kWholeSlack);
        const bool whole = codec::lzmadec::lzma2_decode_whole(in, std::span(out.data(), ref.size()),
                                                              codec::lzmadec::kWholeSlack, dict);
        if (whole && (!ref_ok || std::string(reinterpret_cast<const char*>(out.data()), ref.size()) != ref))
            std::abort();
    }
    return 0;
}
