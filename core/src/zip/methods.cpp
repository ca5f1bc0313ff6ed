#include "zip/methods.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "codec/codec.hpp"
#include "codec/deflate64.hpp"
#include "codec/ppmd8.hpp"
#include "codec/shrink.hpp"

namespace kestravon::zip {

// ------------------------------------------------------------------ method dispatch
// Every compression method the reader understands is decided here, and only here.
ZipResult<std::unique_ptr<io::Reader>> method_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t size,
                                                      std::unique_ptr<io::Reader> in) {
    switch (method) {
        case kStored: return in;
        case kDeflate: return codec::deflate_decoder(std::move(in));
        case kBzip2: return codec::bzip2_decoder(std::move(in));
        case kLzma: return lzma_decoder(std::move(in), size, (flags & kFlagEosMarker) != 0);
        case kZstd: {
            auto r = codec::zstd_decoder(std::move(in));
            if (!r) return zip_fail(ZipError::io_error(std::move(r.error())));
            return std::move(*r);
        }
        case kXz: return codec::xz_decoder(std::move(in));
        case kDeflate64: return codec::deflate64_decoder(std::move(in));
        case kShrink: return codec::shrink_decoder(std::move(in), size);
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

class LzmaReader final : public io::Reader {
public:
    LzmaReader(std::unique_ptr<io::Reader> in, std::uint64_t size, bool end_marker)
        : in_(std::move(in)), size_(size), left_(size), end_marker_(end_marker) {}
    ~LzmaReader() override { lzma_end(&strm_); }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) return 0;
        if (!started_) {
            if (auto ok = start(); !ok) return tl::unexpected(ok.error());
        }
        // Without an end marker the stream ends at the declared size.
        if (!end_marker_) {
            if (left_ == 0) {
                done_ = true;
                return 0;
            }
            if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        }
        strm_.next_out = out.data();
        strm_.avail_out = out.size();
        while (strm_.avail_out == out.size()) {
            if (strm_.avail_in == 0 && !eof_) {
                auto n = in_->read(buf_);
                if (!n) return tl::unexpected(n.error());
                if (*n == 0) eof_ = true;
                strm_.next_in = buf_.data();
                strm_.avail_in = *n;
            }
            lzma_ret r = lzma_code(&strm_, eof_ ? LZMA_FINISH : LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                done_ = true;
                break;
            }
            if (r != LZMA_OK) {
                if (r == LZMA_BUF_ERROR && !end_marker_ && strm_.avail_out < out.size()) break;
                return io::io_fail(IoError::msg(r == LZMA_BUF_ERROR ? "LZMA data is truncated" : "LZMA data is corrupt"));
            }
            if (eof_ && strm_.avail_in == 0 && strm_.avail_out == out.size())
                return io::io_fail(IoError::msg("LZMA data is truncated"));
        }
        std::size_t produced = out.size() - strm_.avail_out;
        if (!end_marker_) left_ -= produced;
        return produced;
    }

private:
    io::IoResult<void> start() {
        started_ = true;
        std::array<std::uint8_t, 9> head;
        if (auto ok = io::read_exact(*in_, head); !ok) return tl::unexpected(ok.error());
        if (head[2] != 5 || head[3] != 0) return io::io_fail(IoError::msg("LZMA properties are invalid"));
        lzma_filter filters[2];
        filters[0].id = LZMA_FILTER_LZMA1;
        filters[0].options = nullptr;
        filters[1].id = LZMA_VLI_UNKNOWN;
        if (lzma_properties_decode(&filters[0], nullptr, head.data() + 4, 5) != LZMA_OK)
            return io::io_fail(IoError::msg("LZMA properties are invalid"));
        // The dictionary is allocated whole; it never needs to be larger than the output,
        // so a hostile header cannot make it grow past the entry's declared size.
        auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
        std::uint64_t cap = std::max<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN);
        if (opt->dict_size > cap) opt->dict_size = static_cast<std::uint32_t>(cap);
        lzma_ret r = lzma_raw_decoder(&strm_, filters);
        free(filters[0].options);
        if (r != LZMA_OK) return io::io_fail(IoError::msg("LZMA decoder cannot start"));
        return {};
    }

    std::unique_ptr<io::Reader> in_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::array<std::uint8_t, 16384> buf_;
    std::uint64_t size_, left_;
    bool end_marker_;
    bool started_ = false, eof_ = false, done_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> lzma_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size, bool end_marker) {
    return std::make_unique<LzmaReader>(std::move(in), size, end_marker);
}

}  // namespace kestravon::zip
