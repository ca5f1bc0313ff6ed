#include "zip/methods.hpp"

#include <array>
#include <optional>

#include "codec/codec.hpp"
#include "codec/deflate64.hpp"
#include "codec/implode.hpp"
#include "codec/lzma.hpp"
#include "codec/ppmd8.hpp"
#include "codec/shrink.hpp"

namespace kestravon::zip {

// ------------------------------------------------------------------ method dispatch
// Every compression method the reader understands is decided here, and only here.
ZipResult<std::unique_ptr<io::Reader>> method_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t size,
                                                      std::unique_ptr<io::Reader> in, unsigned threads) {
    switch (method) {
        case kStored: return in;
        case kDeflate: return codec::deflate_decoder(std::move(in));
        case kBzip2: return codec::threaded_bzip2_decoder(std::move(in), codec::Wording{}, threads);
        case kLzma: return lzma_decoder(std::move(in), size, (flags & kFlagEosMarker) != 0);
        case kZstd: {
            auto r = codec::zstd_decoder(std::move(in));
            if (!r) return zip_fail(ZipError::io_error(std::move(r.error())));
            return std::move(*r);
        }
        case kXz: return codec::xz_decoder(std::move(in));
        case kDeflate64: return codec::deflate64_decoder(std::move(in));
        case kShrink: return codec::shrink_decoder(std::move(in), size);
        case kImplode:
            return codec::implode_decoder(std::move(in), size,
                                          {(flags & kFlagImplodeLargeWindow) != 0, (flags & kFlagImplodeLiteralTree) != 0});
        case kPpmd: {
            // The member starts with the model's properties word; the declared size ends it.
            auto r = codec::ppmd8_decoder(std::move(in), size);
            if (!r) return zip_fail(ZipError::io_error(std::move(r.error())));
            return std::move(*r);
        }
        default: return zip_fail(ZipError::method(method));
    }
}

// ------------------------------------------------------------------ LZMA (method 14)

namespace {

// The member starts with a version, the length of the properties (5) and the properties;
// the decoder is set up when the first read has them.
class LzmaReader final : public io::Reader {
public:
    LzmaReader(std::unique_ptr<io::Reader> in, std::uint64_t size, bool end_marker)
        : in_(std::move(in)), size_(size), end_marker_(end_marker) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!dec_) {
            if (failed_) return io::io_fail(*failed_);
            if (auto ok = start(); !ok) {
                failed_ = ok.error();
                return tl::unexpected(ok.error());
            }
        }
        return dec_->read(out);
    }

private:
    io::IoResult<void> start() {
        std::array<std::uint8_t, 9> head;
        if (auto ok = io::read_exact(*in_, head); !ok) return tl::unexpected(ok.error());
        if (head[2] != 5 || head[3] != 0) return io::io_fail(IoError::msg("LZMA properties are invalid"));
        auto props = codec::parse_lzma_props(std::span(head).subspan(4));
        if (!props || props->lc + props->lp > 4) return io::io_fail(IoError::msg("LZMA properties are invalid"));
        codec::LzmaChain chain;
        chain.props = *props;
        // The dictionary never needs to be larger than the output, so a hostile header
        // cannot make it grow past the entry's declared size.
        chain.size = size_;
        chain.end = end_marker_ ? codec::LzmaChain::End::Marker : codec::LzmaChain::End::Size;
        auto dec = codec::lzma_decoder(std::move(in_), chain, {"LZMA data is corrupt", "LZMA data is corrupt"});
        if (!dec) return tl::unexpected(dec.error());
        dec_ = std::move(*dec);
        return {};
    }

    std::unique_ptr<io::Reader> in_;
    std::unique_ptr<io::Reader> dec_;
    std::optional<IoError> failed_;
    std::uint64_t size_;
    bool end_marker_;
};

}  // namespace

std::unique_ptr<io::Reader> lzma_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size, bool end_marker) {
    return std::make_unique<LzmaReader>(std::move(in), size, end_marker);
}

}  // namespace kestravon::zip
