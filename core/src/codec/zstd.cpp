// Zstandard through libzstd's streaming interface.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <zstd.h>

#include "codec/buffers.hpp"
#include "codec/codec.hpp"

namespace kestravon::codec {

namespace {

using detail::Input;
using detail::kCodecBuffer;

// Decodes and encodes Zstandard data a buffer at a time, with the library contexts freed through
// the two deleters. The reader feeds buffered input to the library and returns as soon as a call
// yields bytes; in_frame_ remembers between calls whether the input may end here. The encoder's
// write() and finish() share step(), which passes each compressed piece to the writer. finish()
// must close the stream, as the library may hold data back until then. Library failures are kept,
// so later calls fail too.
struct DStreamFree {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};
struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

IoError zstd_error(std::size_t code) { return IoError::msg(ZSTD_getErrorName(code)); }

// Frames that follow one another decode as one stream; the library starts afresh after each frame.
//
// The library keeps back everything a failing call decoded. So that what comes out before a
// failure does not depend on the size of the reads, every call of the library decodes up to
// the next multiple of kWindow in the output: into the caller's buffer when it has room for
// that much, else into a spare buffer that the next reads empty first.
class ZstdReader final : public io::Reader {
public:
    ZstdReader(std::unique_ptr<io::Reader> in, ZSTD_DStream* ds, StreamEndSwitch end)
        : in_(std::move(in), ZSTD_DStreamInSize()), ds_(ds), stop_(std::move(end)) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (spare_pos_ < spare_len_) return from_spare(out);
        if (failed_) return io::io_fail(*failed_);
        if (done_) return 0;
        for (;;) {
            if (!in_frame_ && stop_ && stop_->after_member) {
                done_ = true;
                return 0;
            }
            if (in_.available() == 0)
                if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
            if (in_.eof() && !in_frame_) {
                done_ = true;
                return 0;
            }
            const std::size_t window = kWindow - static_cast<std::size_t>(decoded_ % kWindow);
            const bool direct = out.size() >= window;
            if (!direct && !spare_) spare_.reset(new std::uint8_t[kWindow]);
            ZSTD_inBuffer ib{in_.data(), in_.available(), 0};
            ZSTD_outBuffer ob{direct ? out.data() : spare_.get(), window, 0};
            std::size_t r = ZSTD_decompressStream(ds_.get(), &ob, &ib);
            in_.consume(ib.pos);
            decoded_ += ob.pos;
            if (!direct) {
                spare_pos_ = 0;
                spare_len_ = ob.pos;
            }
            if (ZSTD_isError(r)) {
                failed_ = zstd_error(r);
                if (ob.pos) return direct ? ob.pos : from_spare(out);
                return io::io_fail(*failed_);
            }
            // 0: the frame is complete and flushed; anything else: the frame goes on.
            in_frame_ = r != 0;
            if (ob.pos) return direct ? ob.pos : from_spare(out);
            if (in_.eof() && in_frame_) {
                failed_ = IoError::msg("incomplete frame");
                return io::io_fail(*failed_);
            }
        }
    }

private:
    static constexpr std::size_t kWindow = kCodecBuffer;

    std::size_t from_spare(std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), spare_len_ - spare_pos_);
        std::memcpy(out.data(), spare_.get() + spare_pos_, n);
        spare_pos_ += n;
        return n;
    }

    Input in_;
    std::unique_ptr<ZSTD_DStream, DStreamFree> ds_;
    StreamEndSwitch stop_;
    std::optional<IoError> failed_;
    std::unique_ptr<std::uint8_t[]> spare_;
    std::size_t spare_pos_ = 0, spare_len_ = 0;
    std::uint64_t decoded_ = 0;
    bool in_frame_ = false;
    bool done_ = false;
};

class ZstdEncoder final : public Encoder {
public:
    ZstdEncoder(io::Writer& out, int level, unsigned threads) : out_(out), buf_(kCodecBuffer), cctx_(ZSTD_createCCtx()) {
        if (!cctx_) {
            error_ = "failed to create the Zstandard compression context";
            return;
        }
        std::size_t r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level);
        if (!ZSTD_isError(r) && level == 6) {
            // Level 6 is the library's level 6 window and tables searched greedily, with 16
            // candidates a position and matches of at least 6 bytes: a quarter less time than
            // the library's lazy search at that level, for output a little smaller on text and
            // source and within a few tenths of a percent elsewhere.
            r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_strategy, ZSTD_greedy);
            if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_searchLog, 4);
            if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_minMatch, 6);
        }
        if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, threads <= 1 ? 0 : static_cast<int>(threads));
        if (!ZSTD_isError(r) && threads > 1 && level <= 6) {
            // Jobs of 2 MiB, one window at these levels, instead of the library's four windows:
            // the workers start sooner and end closer together, for a few hundredths of a
            // percent in size. Higher levels, with larger windows, keep the library's jobs.
            r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_jobSize, 2 << 20);
        }
        if (ZSTD_isError(r)) error_ = ZSTD_getErrorName(r);
    }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (!error_.empty()) return io::io_fail(IoError::msg(error_));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        ZSTD_inBuffer ib{data.data(), data.size(), 0};
        // In this mode the library's return value is only a hint, so ib.pos decides when all data
        // is taken; empty data makes no call.
        while (ib.pos < ib.size) {
            auto r = step(ib, ZSTD_e_continue);
            if (!r) return tl::unexpected(r.error());
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (!error_.empty()) return io::io_fail(IoError::msg(error_));
        // A second call must not reach the library, which would begin another frame.
        if (finished_) return {};
        ZSTD_inBuffer ib{nullptr, 0, 0};
        for (;;) {
            auto r = step(ib, ZSTD_e_end);
            if (!r) return tl::unexpected(r.error());
            // Above 0, compressed bytes remain that did not fit in buf_, and another round is
            // needed.
            if (*r == 0) break;
        }
        finished_ = true;
        return {};
    }

private:
    // One compression call; returns what the library still has to flush.
    io::IoResult<std::size_t> step(ZSTD_inBuffer& ib, ZSTD_EndDirective mode) {
        ZSTD_outBuffer ob{buf_.data(), buf_.size(), 0};
        std::size_t r = ZSTD_compressStream2(cctx_.get(), &ob, &ib, mode);
        if (ZSTD_isError(r)) {
            error_ = ZSTD_getErrorName(r);
            return io::io_fail(IoError::msg(error_));
        }
        if (ob.pos) {
            if (auto w = out_.write(std::span<const std::uint8_t>(buf_.data(), ob.pos)); !w) return tl::unexpected(w.error());
        }
        return r;
    }

    // Not owned: the writer must outlive the encoder.
    io::Writer& out_;
    std::vector<std::uint8_t> buf_;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
    std::string error_;
    bool finished_ = false;
};

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> zstd_decoder(std::unique_ptr<io::Reader> in) { return zstd_decoder(std::move(in), nullptr); }

namespace {

// libzstd's setting (ZSTD_d_forceIgnoreChecksum, of its advanced interface since 1.4.7) that
// skips the content checksums; where the library lacks it, the checksums are checked.
constexpr int kIgnoreChecksumParameter = 1002;

io::IoResult<std::unique_ptr<io::Reader>> make_zstd_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end,
                                                            bool checksums) {
    ZSTD_DStream* ds = ZSTD_createDStream();
    if (!ds) return io::io_fail(IoError::msg("failed to create the Zstandard decoding context"));
    std::size_t r = ZSTD_initDStream(ds);
    if (ZSTD_isError(r)) {
        ZSTD_freeDStream(ds);
        return io::io_fail(zstd_error(r));
    }
    if (!checksums && ZSTD_versionNumber() >= 10407)
        (void)ZSTD_DCtx_setParameter(ds, static_cast<ZSTD_dParameter>(kIgnoreChecksumParameter), 1);
    return std::unique_ptr<io::Reader>(std::make_unique<ZstdReader>(std::move(in), ds, std::move(end)));
}

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> zstd_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end) {
    return make_zstd_decoder(std::move(in), std::move(end), true);
}

io::IoResult<std::unique_ptr<io::Reader>> unchecked_zstd_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end) {
    return make_zstd_decoder(std::move(in), std::move(end), false);
}

std::unique_ptr<Encoder> zstd_encoder(io::Writer& out, int level) { return std::make_unique<ZstdEncoder>(out, level, 1); }

std::unique_ptr<Encoder> threaded_zstd_encoder(io::Writer& out, int level, unsigned threads) {
    return std::make_unique<ZstdEncoder>(out, level, threads);
}

}  // namespace kestravon::codec
