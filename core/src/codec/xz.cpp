// xz and LZMA-alone through liblzma.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <lzma.h>

#include "codec/buffers.hpp"
#include "codec/codec.hpp"
#include "codec/lzma.hpp"
#include "codec/parallel.hpp"

namespace kestravon::codec {

namespace {

using detail::Input;
using detail::kCodecBuffer;

// The largest dictionary an LZMA encoder writes (1.5 GiB). An LZMA-alone stream of unknown
// size that states more is refused rather than reserved, and so is an xz block whose filters
// need more memory than such a dictionary and the decoders' own state (under 16 MiB).
constexpr std::uint64_t kMaxAloneDict = (std::uint64_t(1) << 30) + (std::uint64_t(1) << 29);
constexpr std::uint64_t kXzMemoryLimit = kMaxAloneDict + (std::uint64_t(16) << 20);

IoError lzma_error(lzma_ret r) {
    switch (r) {
    case LZMA_MEM_ERROR: return IoError::msg("out of memory in the xz decoder");
    case LZMA_MEMLIMIT_ERROR:
        return IoError::msg("xz dictionary exceeds the limit of " + std::to_string(kMaxAloneDict) + " bytes");
    case LZMA_FORMAT_ERROR: return IoError::msg("not an xz or lzma stream");
    case LZMA_OPTIONS_ERROR: return IoError::msg("unsupported xz options");
    case LZMA_DATA_ERROR: return IoError::msg("corrupt xz stream");
    case LZMA_BUF_ERROR: return IoError::unexpected_eof();
    case LZMA_UNSUPPORTED_CHECK: return IoError::msg("unsupported xz integrity check");
    default: return IoError::msg("xz codec error " + std::to_string(static_cast<int>(r)));
    }
}

// An LZMA-alone header (13 bytes: properties, dictionary, size) states the dictionary that
// liblzma reserves whole before it decodes a byte. Output never reaches back further than
// its own start, so a dictionary larger than a stated size is cut to that size (in a form the
// header can state) before liblzma reads it; the output is the same. With no size stated,
// a dictionary above kMaxAloneDict is an error. The xz format (first byte FD) and lzip
// ("LZIP") keep their headers.
io::IoResult<void> bound_alone_dictionary(std::span<std::uint8_t> head) {
    const bool xz = head.size() >= 1 && head[0] == 0xFD;
    const bool lzip = head.size() >= 4 && head[0] == 'L' && head[1] == 'Z' && head[2] == 'I' && head[3] == 'P';
    if (head.size() < 13 || xz || lzip) return {};
    std::uint64_t dict = 0, size = 0;
    for (int i = 0; i < 4; ++i) dict |= std::uint64_t(head[1 + i]) << (8 * i);
    for (int i = 0; i < 8; ++i) size |= std::uint64_t(head[5 + i]) << (8 * i);
    if (size == UINT64_MAX) {
        if (dict > kMaxAloneDict)
            return io::io_fail(IoError::msg("LZMA dictionary of " + std::to_string(dict) +
                                            " bytes exceeds the limit of " + std::to_string(kMaxAloneDict)));
        return {};
    }
    // A dictionary that liblzma refuses anyway (of no form a header can state) stays as it is.
    const bool stated_form = dict == UINT32_MAX || lzma2_dict_size(lzma2_dict_prop(static_cast<std::uint32_t>(dict))) == dict;
    if (size >= dict || !stated_form) return {};
    const std::uint64_t need = lzma2_dict_size(lzma2_dict_prop(static_cast<std::uint32_t>(size)));
    if (need >= dict) return {};
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<std::uint8_t>(need >> (8 * i));
    return {};
}

// With a StreamEndSwitch, liblzma decodes one stream at a time and the reader goes on to the
// next itself (over the stream padding: zeros in fours), so that it can stop at a stream's end.
class XzReader final : public io::Reader {
public:
    // With several threads, an xz stream's blocks are decoded on that many workers (an
    // LZMA-alone or lzip stream, or an xz stream of one block, stays on one).
    XzReader(std::unique_ptr<io::Reader> in, StreamEndSwitch end, unsigned threads = 1)
        : in_(std::move(in), kCodecBuffer), stop_(std::move(end)), threads_(threads) {
        if (threads_ <= 1)
            init_ = lzma_auto_decoder(&s_, kXzMemoryLimit, flags());
        else
            init_ = LZMA_OK;  // chosen once the stream's first bytes are in
    }
    ~XzReader() override { lzma_end(&s_); }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (init_ != LZMA_OK) return io::io_fail(lzma_error(init_));
        if (failure_) return io::io_fail(*failure_);
        if (failed_ != LZMA_OK) return io::io_fail(lzma_error(failed_));
        if (done_ || out.empty()) return 0;
        for (;;) {
            if (stream_end_) {
                auto more = next_stream();
                if (!more) {
                    failed_ = LZMA_DATA_ERROR;
                    failure_ = more.error();
                    return tl::unexpected(more.error());
                }
                if (!*more) {
                    done_ = true;
                    return 0;
                }
            }
            if (in_.available() == 0)
                if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
            if (!started_) {
                started_ = true;
                if (auto ok = bound_alone_dictionary(std::span(in_.mutable_data(), in_.available())); !ok) {
                    failed_ = LZMA_OPTIONS_ERROR;
                    failure_ = ok.error();
                    return tl::unexpected(ok.error());
                }
                if (threads_ > 1) {
                    static constexpr std::uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
                    const bool xz = in_.available() >= sizeof kXzMagic &&
                                    std::equal(std::begin(kXzMagic), std::end(kXzMagic), in_.data());
                    init_ = xz ? start_threaded() : lzma_auto_decoder(&s_, kXzMemoryLimit, flags());
                    if (init_ != LZMA_OK) return io::io_fail(lzma_error(init_));
                }
            }
            s_.next_in = in_.data();
            s_.avail_in = in_.available();
            s_.next_out = out.data();
            s_.avail_out = out.size();
            // The concatenated mode only ends a stream once it is told that no input is left.
            lzma_ret r = lzma_code(&s_, in_.eof() ? LZMA_FINISH : LZMA_RUN);
            in_.consume(in_.available() - s_.avail_in);
            std::size_t produced = out.size() - s_.avail_out;
            if (r == LZMA_STREAM_END) {
                if (!stop_) {
                    done_ = true;
                    return produced;
                }
                stream_end_ = true;
                if (produced) return produced;
                continue;
            }
            if (r != LZMA_OK) {
                // Hand over what was decoded; the failure is reported from the next call on.
                failed_ = r;
                if (produced) return produced;
                return io::io_fail(lzma_error(r));
            }
            if (produced) return produced;
        }
    }

private:
    // After a stream's end: skips the stream padding and sets up the next stream's decoder;
    // false when the data ends here.
    io::IoResult<bool> next_stream() {
        if (stop_->after_member) return false;
        std::uint64_t zeros = 0;
        for (;;) {
            if (in_.available() == 0)
                if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
            if (in_.eof()) {
                if (zeros % 4) return io::io_fail(lzma_error(LZMA_DATA_ERROR));
                return false;
            }
            if (*in_.data() != 0) break;
            in_.consume(1);
            ++zeros;
        }
        if (zeros % 4) return io::io_fail(lzma_error(LZMA_DATA_ERROR));
        // Only xz streams follow one another.
        lzma_ret r = threads_ > 1 ? start_threaded() : lzma_stream_decoder(&s_, kXzMemoryLimit, 0);
        if (r != LZMA_OK) return io::io_fail(lzma_error(r));
        stream_end_ = false;
        return true;
    }

    std::uint32_t flags() const { return stop_ ? 0 : LZMA_CONCATENATED; }

    // The multi-threaded xz decoder, under the same memory limit as the one-thread decoder:
    // past it the stream fails as it would there. The workers' buffers together stay within a
    // quarter of the machine's memory (past that it decodes on one thread, the same output).
    lzma_ret start_threaded() {
        lzma_mt mt{};
        mt.flags = flags();
        mt.threads = threads_;
        mt.timeout = 0;
        mt.memlimit_stop = kXzMemoryLimit;
        const std::uint64_t quarter = lzma_physmem() / 4;
        mt.memlimit_threading = std::min<std::uint64_t>(quarter ? quarter : (std::uint64_t(256) << 20), kXzMemoryLimit);
        return lzma_stream_decoder_mt(&s_, &mt);
    }

    Input in_;
    StreamEndSwitch stop_;
    unsigned threads_ = 1;
    bool stream_end_ = false;
    lzma_stream s_ = LZMA_STREAM_INIT;
    lzma_ret init_ = LZMA_PROG_ERROR;
    lzma_ret failed_ = LZMA_OK;
    std::optional<IoError> failure_;
    bool started_ = false;
    bool done_ = false;
};

class XzEncoder final : public Encoder {
public:
    XzEncoder(io::Writer& out, int level, unsigned threads) : out_(out), buf_(kCodecBuffer) {
        if (level < 0 || level > 9) level = 6;
        const auto preset = static_cast<std::uint32_t>(level);
        if (lzma_lzma_preset(&opt_, preset)) {
            init_ = LZMA_OPTIONS_ERROR;
            return;
        }
        // The preset's options with the level's dictionary (lzma_level_dict).
        const std::uint64_t preset_dict = lzma_preset_dict(preset);
        opt_.dict_size = lzma_level_dict(preset);
        filters_[0] = {LZMA_FILTER_LZMA2, &opt_};
        filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
        if (threads <= 1) {
            init_ = lzma_stream_encoder(&s_, filters_, LZMA_CHECK_CRC64);
            return;
        }
        // Blocks of three of the preset's dictionaries each (24 MiB at the Normal level, whose
        // own dictionary is smaller), compressed on the workers: the cut depends on the level
        // alone, so the stream is the same for any number of threads.
        lzma_mt mt{};
        mt.threads = threads;
        mt.block_size = std::max<std::uint64_t>(3 * preset_dict, std::uint64_t{1} << 20);
        mt.timeout = 0;
        mt.filters = filters_;
        mt.check = LZMA_CHECK_CRC64;
        // Fewer threads where their buffers would not fit (the stream stays the same).
        mt.threads = 1;
        const std::uint64_t one = lzma_stream_encoder_mt_memusage(&mt);
        mt.threads = threads_within_memory(threads, one == UINT64_MAX ? 0 : one);
        init_ = lzma_stream_encoder_mt(&s_, &mt);
    }
    ~XzEncoder() override { lzma_end(&s_); }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (init_ != LZMA_OK) return io::io_fail(lzma_error(init_));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        s_.next_in = data.data();
        s_.avail_in = data.size();
        while (s_.avail_in > 0) {
            auto r = step(LZMA_RUN);
            if (!r) return tl::unexpected(r.error());
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (init_ != LZMA_OK) return io::io_fail(lzma_error(init_));
        if (finished_) return {};
        s_.next_in = nullptr;
        s_.avail_in = 0;
        for (;;) {
            auto r = step(LZMA_FINISH);
            if (!r) return tl::unexpected(r.error());
            if (*r) break;
        }
        finished_ = true;
        return {};
    }

private:
    io::IoResult<bool> step(lzma_action action) {
        s_.next_out = buf_.data();
        s_.avail_out = buf_.size();
        lzma_ret r = lzma_code(&s_, action);
        if (r != LZMA_OK && r != LZMA_STREAM_END) {
            init_ = r;
            return io::io_fail(lzma_error(r));
        }
        std::size_t n = buf_.size() - s_.avail_out;
        if (n) {
            if (auto w = out_.write(std::span<const std::uint8_t>(buf_.data(), n)); !w) return tl::unexpected(w.error());
        }
        return r == LZMA_STREAM_END;
    }

    io::Writer& out_;
    std::vector<std::uint8_t> buf_;
    lzma_options_lzma opt_{};
    lzma_filter filters_[2] = {};
    lzma_stream s_ = LZMA_STREAM_INIT;
    lzma_ret init_ = LZMA_PROG_ERROR;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> xz_decoder(std::unique_ptr<io::Reader> in) { return xz_decoder(std::move(in), nullptr); }

std::unique_ptr<io::Reader> xz_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end) {
    return std::make_unique<XzReader>(std::move(in), std::move(end));
}

std::unique_ptr<io::Reader> threaded_xz_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end, unsigned threads) {
    return std::make_unique<XzReader>(std::move(in), std::move(end), threads);
}

std::unique_ptr<Encoder> xz_encoder(io::Writer& out, int level) { return std::make_unique<XzEncoder>(out, level, 1); }

std::unique_ptr<Encoder> threaded_xz_encoder(io::Writer& out, int level, unsigned threads) {
    return std::make_unique<XzEncoder>(out, level, threads);
}

}  // namespace kestravon::codec
