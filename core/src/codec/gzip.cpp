// gzip and raw Deflate through zlib's stream interface; decoding goes through ISA-L's
// faster inflate where the build has it (libisal found), zlib's otherwise.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>
#if KESTRAVON_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if KESTRAVON_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "codec/buffers.hpp"
#include "codec/codec.hpp"
#include "codec/crc32.hpp"
#include "codec/deflate_walk.hpp"
#include "codec/parallel.hpp"

namespace kestravon::codec {

namespace {

using detail::clamp32;
using detail::Input;
using detail::kCodecBuffer;

// Decodes gzip members one after another as one stream, or a single raw Deflate stream.
class InflateReader final : public io::Reader {
public:
    InflateReader(std::unique_ptr<io::Reader> in, bool gzip, const Wording& words = {}, StreamEndSwitch end = {})
        : in_(std::move(in), kCodecBuffer), gzip_(gzip), words_(words), stop_(std::move(end)) {
        std::memset(&z_, 0, sizeof z_);
        // windowBits 15 + 16 accepts the gzip framing only; -15 is a bare Deflate stream.
        ok_ = inflateInit2(&z_, gzip ? 15 + 16 : -15) == Z_OK;
        watch_header();
    }
    ~InflateReader() override {
        if (ok_) inflateEnd(&z_);
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!ok_) return io::io_fail(IoError::msg("failed to set up the Deflate decoder"));
        if (failed_) return io::io_fail(*failed_);
        if (done_ || out.empty()) return 0;
        for (;;) {
            if (member_end_) {
                // A raw stream ends with its last block; gzip carries on if another member follows.
                if (!gzip_ || (stop_ && stop_->after_member)) { done_ = true; return 0; }
                if (auto r = pull(); !r) return tl::unexpected(r.error());
                if (in_.eof()) { done_ = true; return 0; }
                inflateReset(&z_);
                watch_header();
                member_end_ = false;
            }
            if (auto r = pull(); !r) return tl::unexpected(r.error());
            z_.next_in = const_cast<Bytef*>(in_.data());
            z_.avail_in = clamp32(in_.available());
            z_.next_out = out.data();
            z_.avail_out = clamp32(out.size());
            unsigned before_in = z_.avail_in;
            int ret = inflate(&z_, Z_NO_FLUSH);
            in_.consume(before_in - z_.avail_in);
            std::size_t produced = clamp32(out.size()) - z_.avail_out;
            switch (ret) {
            case Z_STREAM_END:
                member_end_ = true;
                if (produced) return produced;
                continue;
            case Z_OK:
                if (produced) return produced;
                continue;
            case Z_BUF_ERROR:
                if (produced) return produced;
                if (in_.eof()) return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
                continue;
            case Z_MEM_ERROR:
                return fail(words_.damaged_or(IoError::msg("out of memory in the Deflate decoder")), produced);
            default:
                return fail(words_.damaged_or(data_error()), produced);
            }
        }
    }

private:
    io::IoResult<void> pull() { return in_.available() ? io::IoResult<void>{} : in_.refill(); }

    // What was decoded before a failure is handed over first, whatever the size of the reads,
    // and the failure from the next read on.
    io::IoResult<std::size_t> fail(IoError e, std::size_t produced) {
        failed_ = std::move(e);
        if (produced) return produced;
        return io::io_fail(*failed_);
    }

    void watch_header() {
        if (!gzip_ || !ok_) return;
        std::memset(&head_, 0, sizeof head_);
        inflateGetHeader(&z_, &head_);
    }

    IoError data_error() const {
        if (gzip_ && head_.done == 0) return IoError::msg("invalid gzip header");
        std::string text = "corrupt deflate stream";
        if (z_.msg) text += std::string(": ") + z_.msg;
        return IoError::msg(std::move(text));
    }

    Input in_;
    z_stream z_;
    gz_header head_{};
    bool gzip_;
    Wording words_;
    StreamEndSwitch stop_;
    std::optional<IoError> failed_;
    bool ok_ = false;
    bool member_end_ = false;
    bool done_ = false;
};

#if KESTRAVON_HAVE_ISAL
// The same contract as InflateReader, decoded by ISA-L's inflate.
//
// The gzip header is read here with isal_read_gzip_header and a header record that lives as
// long as the member, and only the Deflate data and the trailer go through isal_inflate
// (ISAL_GZIP_NO_HDR_VER). isal_inflate's own header parsing (ISAL_GZIP) keeps the header
// record on its stack and, in ISA-L 2.30, isal_gzip_header_init leaves its `flags` field
// unset: a header cut by the end of the input inside the name, comment or extra field then
// resumed with whatever flags the stack held, and skipped or invented the fields after it.
class IsalInflateReader final : public io::Reader {
public:
    IsalInflateReader(std::unique_ptr<io::Reader> in, bool gzip, const Wording& words = {}, StreamEndSwitch end = {})
        // The input buffer is not cleared (only filled bytes are read back); the decoder's
        // state is, since isal_inflate_init does not set every field the decoder reads.
        : in_(std::move(in)), buf_(new std::uint8_t[kFirstBuffer]), state_(std::make_unique<inflate_state>()),
          gzip_(gzip), words_(words), stop_(std::move(end)) {
        start_member();
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(*failed_);
        if (done_ || out.empty()) return 0;
        for (;;) {
            if (state_->block_state == ISAL_BLOCK_FINISH && !in_header_) {
                // A raw stream ends with its last block; gzip carries on if another member follows.
                if (!gzip_ || (stop_ && stop_->after_member)) {
                    done_ = true;
                    return 0;
                }
                if (auto r = pull(); !r) return tl::unexpected(r.error());
                if (pos_ == end_) {
                    done_ = true;
                    return 0;
                }
                start_member();
            }
            if (auto r = pull(); !r) return tl::unexpected(r.error());
            state_->next_in = buf_.get() + pos_;
            state_->avail_in = clamp32(end_ - pos_);
            unsigned before_in = state_->avail_in;
            if (in_header_) {
                // ISAL_END_INPUT: the rest of the header comes with the next input.
                int ret = isal_read_gzip_header(state_.get(), &header_);
                pos_ += before_in - state_->avail_in;
                // ISA-L takes the reserved flag bits (5 to 7) as they come; they make the header invalid.
                if (ret < 0 || (header_.flags & 0xE0)) return io::io_fail(IoError::msg("invalid gzip header"));
                if (ret == ISAL_DECOMP_OK) {
                    in_header_ = false;
                    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
                    continue;
                }
            } else {
                // At the end of the input the decoder may still hold output to hand over.
                state_->next_out = out.data();
                state_->avail_out = clamp32(out.size());
                int ret = isal_inflate(state_.get());
                pos_ += before_in - state_->avail_in;
                std::size_t produced = clamp32(out.size()) - state_->avail_out;
                if (ret < 0) {
                    // What was decoded before the failure is handed over first, whatever the
                    // size of the reads, and the failure from the next read on.
                    failed_ = words_.damaged_or(data_error(ret));
                    if (produced) return produced;
                    return io::io_fail(*failed_);
                }
                if (produced) return produced;
                if (state_->block_state == ISAL_BLOCK_FINISH) continue;
            }
            if (before_in == state_->avail_in) {
                // Nothing taken: the decoder waits for more than what is left.
                if (eof_) return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
                auto more = append();
                if (!more) return tl::unexpected(more.error());
                if (!*more) return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
            }
        }
    }

private:
    // Refills once everything was consumed; pos_ == end_ afterwards means the end.
    io::IoResult<void> pull() {
        if (pos_ < end_ || eof_) return {};
        // A stream that filled the small first buffer is a long one: it gets the large one.
        if (end_ == cap_ && cap_ < kCodecBuffer) grow();
        auto n = in_->read(std::span(buf_.get(), cap_));
        if (!n) return tl::unexpected(n.error());
        pos_ = 0;
        end_ = *n;
        if (*n == 0) eof_ = true;
        return {};
    }

    void grow() {
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[kCodecBuffer]);
        std::memcpy(bigger.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        buf_ = std::move(bigger);
        cap_ = kCodecBuffer;
    }

    // Adds input behind the unconsumed bytes (moved to the front first); false at the end.
    io::IoResult<bool> append() {
        if (eof_) return false;
        if (pos_ > 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == cap_ && cap_ < kCodecBuffer) grow();
        if (end_ == cap_) return io::io_fail(words_.damaged_or(IoError::msg("corrupt deflate stream")));
        auto n = in_->read(std::span(buf_.get() + end_, cap_ - end_));
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) {
            eof_ = true;
            return false;
        }
        end_ += *n;
        return true;
    }

    void start_member() {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
        in_header_ = gzip_;
        if (gzip_) {
            // No buffers for the extra field, name or comment: they are skipped.
            isal_gzip_header_init(&header_);
            header_.flags = 0;
        }
    }

    IoError data_error(int ret) const {
        if (ret == ISAL_INCORRECT_CHECKSUM) return IoError::msg("corrupt deflate stream: incorrect data check");
        if (ret == ISAL_INVALID_LOOKBACK) return IoError::msg("corrupt deflate stream: invalid distance too far back");
        return IoError::msg("corrupt deflate stream");
    }

    std::unique_ptr<io::Reader> in_;
    // ZIP members are mostly small: the input buffer starts small and grows once filled,
    // so that opening a member costs no large allocation.
    static constexpr std::size_t kFirstBuffer = 16 * 1024;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = kFirstBuffer;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::unique_ptr<inflate_state> state_;
    isal_gzip_header header_{};
    bool gzip_;
    Wording words_;
    StreamEndSwitch stop_;
    std::optional<IoError> failed_;
    bool in_header_ = false;
    bool done_ = false;
};
#endif

// Deflate into the borrowed writer, with or without the gzip framing.
class DeflateEncoder final : public Encoder {
public:
    DeflateEncoder(io::Writer& out, int level, bool gzip) : out_(out), buf_(kCodecBuffer) {
        std::memset(&z_, 0, sizeof z_);
        if (level < 0 || level > 9) level = Z_DEFAULT_COMPRESSION;
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, gzip ? 15 + 16 : -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        if (ok_ && gzip) {
            // No name, no comment, time 0, OS unknown; zlib derives the extra flags from the level.
            std::memset(&head_, 0, sizeof head_);
            head_.time = 0;
            head_.os = 255;
            ok_ = deflateSetHeader(&z_, &head_) == Z_OK;
        }
    }
    ~DeflateEncoder() override { deflateEnd(&z_); }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (!ok_) return io::io_fail(IoError::msg("failed to set up the Deflate encoder"));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        while (!data.empty()) {
            unsigned chunk = clamp32(data.size());
            z_.next_in = const_cast<Bytef*>(data.data());
            z_.avail_in = chunk;
            while (z_.avail_in > 0) {
                if (auto r = step(Z_NO_FLUSH); !r) return tl::unexpected(r.error());
            }
            data = data.subspan(chunk);
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (!ok_) return io::io_fail(IoError::msg("failed to set up the Deflate encoder"));
        if (finished_) return {};
        z_.next_in = nullptr;
        z_.avail_in = 0;
        for (;;) {
            auto r = step(Z_FINISH);
            if (!r) return tl::unexpected(r.error());
            if (*r) break;
        }
        finished_ = true;
        return {};
    }

private:
    // One deflate call into the output buffer, which is passed on when it holds anything.
    io::IoResult<bool> step(int flush) {
        z_.next_out = buf_.data();
        z_.avail_out = static_cast<unsigned>(buf_.size());
        int ret = deflate(&z_, flush);
        if (ret == Z_STREAM_ERROR) {
            ok_ = false;
            return io::io_fail(IoError::msg("Deflate encoder failed"));
        }
        std::size_t n = buf_.size() - z_.avail_out;
        if (n) {
            if (auto w = out_.write(std::span<const std::uint8_t>(buf_.data(), n)); !w) return tl::unexpected(w.error());
        }
        return ret == Z_STREAM_END;
    }

    io::Writer& out_;
    std::vector<std::uint8_t> buf_;
    z_stream z_;
    gz_header head_{};
    bool ok_ = false;
    bool finished_ = false;
};

#if KESTRAVON_HAVE_LIBDEFLATE
// One libdeflate compressor per worker thread, kept for the thread's life (the workers end
// with the encoder that started them).
libdeflate_compressor* worker_compressor(int level) {
    struct Held {
        libdeflate_compressor* c = nullptr;
        int level = -1;
        ~Held() {
            if (c) libdeflate_free_compressor(c);
        }
    };
    thread_local Held held;
    if (!held.c || held.level != level) {
        if (held.c) libdeflate_free_compressor(held.c);
        held.c = libdeflate_alloc_compressor(level);
        held.level = level;
    }
    return held.c;
}
#endif

// The input is cut into pieces. Each piece is compressed on a worker as raw Deflate ending on
// a byte boundary with a non-final block (the last piece with the final block), so the pieces
// joined in order are one Deflate stream; the pieces' CRCs are combined in order. The cut
// depends on nothing but the input, so the stream is the same for any number of workers.
//
// Where the build has libdeflate and the level has a match in it (levels 1 to 6), a piece is
// 1 MiB compressed in one call by libdeflate, which always ends its stream with a final
// block: the block walker finds that block's final bit, clears it and adds an empty stored
// block. Pieces are not primed with the data before them; at this size that costs about half
// a percent on source text and less on most data. Otherwise a piece is 128 KiB compressed by
// zlib primed with the 32 KiB before it and ended with a sync flush.
class ParallelDeflateEncoder final : public Encoder {
public:
    static constexpr std::size_t kZlibPiece = 128 * 1024;
    static constexpr std::size_t kOneCallPiece = 1024 * 1024;
    static constexpr std::size_t kWindow = 32 * 1024;

    ParallelDeflateEncoder(io::Writer& out, int level, bool gzip, unsigned threads)
        : out_(out), level_(level < 0 || level > 9 ? 6 : level), gzip_(gzip),
          one_call_level_(one_call_level(level_)), piece_(one_call_level_ ? kOneCallPiece : kZlibPiece),
          jobs_(threads, std::size_t{threads} + 2) {
        cur_ = std::make_shared<std::vector<std::uint8_t>>();
        cur_->reserve(piece_);
    }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (failed_) return io::io_fail(IoError::msg("Deflate encoder failed"));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        if (gzip_ && !header_written_) {
            if (auto w = write_header(); !w) return w;
        }
        while (!data.empty()) {
            // A full piece goes once more data follows it, so that the last piece is never empty
            // unless the whole input is.
            if (cur_->size() == piece_) {
                if (auto ok = dispatch(false); !ok) return ok;
            }
            std::size_t n = std::min(data.size(), piece_ - cur_->size());
            cur_->insert(cur_->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (failed_) return io::io_fail(IoError::msg("Deflate encoder failed"));
        if (finished_) return {};
        if (gzip_ && !header_written_) {
            if (auto w = write_header(); !w) return w;
        }
        if (auto ok = dispatch(true); !ok) return ok;
        while (!jobs_.empty()) {
            if (auto ok = take(); !ok) return ok;
        }
        if (gzip_) {
            std::uint8_t t[8];
            for (int i = 0; i < 4; ++i) t[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
            for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(total_ >> (8 * i));
            if (auto w = out_.write(t); !w) return w;
        }
        finished_ = true;
        return {};
    }

private:
    struct Piece {
        std::vector<std::uint8_t> data;
        std::uint32_t crc = 0;
        std::size_t size = 0;
        bool ok = false;
    };
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    io::IoResult<void> write_header() {
        // As zlib writes it: no name, time 0, OS unknown, the extra flags from the level.
        const std::uint8_t xfl = level_ == 9 ? 2 : level_ < 2 ? 4 : 0;
        const std::uint8_t h[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 255};
        header_written_ = true;
        return out_.write(h);
    }

    io::IoResult<void> dispatch(bool last) {
        while (jobs_.full()) {
            if (auto ok = take(); !ok) return ok;
        }
        Bytes piece = std::move(cur_);
        Bytes prev = std::move(prev_);
        const int level = level_;
        const bool crc = gzip_;
        if (one_call_level_) {
            const int one_call = one_call_level_;
            jobs_.give([piece, one_call, last, crc] { return compress_one_call(*piece, one_call, last, crc); });
        } else {
            jobs_.give([piece, prev, level, last, crc] { return compress(*piece, prev.get(), level, last, crc); });
            prev_ = piece;
        }
        cur_ = std::make_shared<std::vector<std::uint8_t>>();
        if (!last) cur_->reserve(piece_);
        return {};
    }

    io::IoResult<void> take() {
        Piece p = jobs_.take();
        if (!p.ok) {
            failed_ = true;
            return io::io_fail(IoError::msg("Deflate encoder failed"));
        }
        crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.size)));
        total_ = static_cast<std::uint32_t>(total_ + p.size);
        if (p.data.empty()) return {};
        return out_.write(p.data);
    }

    // The libdeflate level that compresses faster than zlib at `level` and, on source text and
    // the bench corpus, within half a percent of its size or smaller; 0 where zlib stays (no
    // libdeflate level is both at 7 and above, and 0 stores).
    static int one_call_level(int level) {
#if KESTRAVON_HAVE_LIBDEFLATE
        static constexpr int kMatch[10] = {0, 1, 2, 3, 4, 6, 7, 0, 0, 0};
        return level >= 0 && level <= 9 ? kMatch[level] : 0;
#else
        (void)level;
        return 0;
#endif
    }

    static Piece compress_one_call(const std::vector<std::uint8_t>& in, int level, bool last, bool crc) {
        Piece p;
        p.size = in.size();
#if KESTRAVON_HAVE_LIBDEFLATE
        if (crc) p.crc = crc32_update(0, in);
        if (in.empty()) {
            // An empty input: one empty final block with the fixed codes.
            p.data = {0x03, 0x00};
            p.ok = true;
            return p;
        }
        libdeflate_compressor* c = worker_compressor(level);
        if (!c) return p;
        // Compressed into the worker's own buffer, then kept at its size while it waits.
        thread_local std::vector<std::uint8_t> scratch;
        scratch.resize(libdeflate_deflate_compress_bound(c, in.size()));
        std::size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), scratch.data(), scratch.size());
        if (n == 0) return p;
        p.data.reserve(n + 8);
        p.data.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        p.ok = last || continue_deflate(p.data);
#else
        (void)in;
        (void)level;
        (void)last;
        (void)crc;
#endif
        return p;
    }

    static Piece compress(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>* prev, int level,
                          bool last, bool crc) {
        Piece p;
        p.size = in.size();
        if (crc) p.crc = crc32_update(0, in);
        z_stream z;
        std::memset(&z, 0, sizeof z);
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return p;
        bool ok = true;
        if (prev && !prev->empty()) {
            std::size_t n = std::min(prev->size(), kWindow);
            ok = deflateSetDictionary(&z, prev->data() + (prev->size() - n), static_cast<uInt>(n)) == Z_OK;
        }
        p.data.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        while (ok) {
            std::size_t used = z.total_out;
            if (used == p.data.size()) p.data.resize(p.data.size() * 2);
            z.next_out = p.data.data() + used;
            z.avail_out = static_cast<uInt>(p.data.size() - used);
            int ret = deflate(&z, flush);
            if (ret == Z_STREAM_END) break;
            if (ret != Z_OK && ret != Z_BUF_ERROR) ok = false;
            // A sync flush is complete once the output had room to spare.
            else if (!last && z.avail_in == 0 && z.avail_out > 0) break;
        }
        p.data.resize(z.total_out);
        deflateEnd(&z);
        p.ok = ok;
        return p;
    }

    io::Writer& out_;
    int level_;
    bool gzip_;
    int one_call_level_;  // the libdeflate level of the pieces; 0: zlib
    std::size_t piece_;   // the piece size
    std::shared_ptr<std::vector<std::uint8_t>> cur_;
    Bytes prev_;
    std::uint32_t crc_ = 0;
    std::uint32_t total_ = 0;  // ISIZE: the input's size modulo 2^32
    bool header_written_ = false;
    bool failed_ = false;
    bool finished_ = false;
    OrderedJobs<Piece> jobs_;  // last: its workers end before the rest goes
};

}  // namespace

std::unique_ptr<io::Reader> gzip_decoder(std::unique_ptr<io::Reader> in) { return gzip_decoder(std::move(in), nullptr); }

std::unique_ptr<io::Reader> gzip_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end) {
#if KESTRAVON_HAVE_ISAL
    return std::make_unique<IsalInflateReader>(std::move(in), true, Wording{}, std::move(end));
#else
    return std::make_unique<InflateReader>(std::move(in), true, Wording{}, std::move(end));
#endif
}

std::unique_ptr<io::Reader> deflate_decoder(std::unique_ptr<io::Reader> in) { return deflate_decoder(std::move(in), {}); }

std::unique_ptr<io::Reader> deflate_decoder(std::unique_ptr<io::Reader> in, const Wording& words) {
#if KESTRAVON_HAVE_ISAL
    return std::make_unique<IsalInflateReader>(std::move(in), false, words);
#else
    return std::make_unique<InflateReader>(std::move(in), false, words);
#endif
}

std::unique_ptr<Encoder> gzip_encoder(io::Writer& out, int level) { return std::make_unique<DeflateEncoder>(out, level, true); }

std::unique_ptr<Encoder> deflate_encoder(io::Writer& out, int level) {
    return std::make_unique<DeflateEncoder>(out, level, false);
}

std::unique_ptr<Encoder> threaded_gzip_encoder(io::Writer& out, int level, unsigned threads) {
    if (threads <= 1) return gzip_encoder(out, level);
    return std::make_unique<ParallelDeflateEncoder>(out, level, true, threads);
}

std::unique_ptr<Encoder> threaded_deflate_encoder(io::Writer& out, int level, unsigned threads) {
    if (threads <= 1) return deflate_encoder(out, level);
    return std::make_unique<ParallelDeflateEncoder>(out, level, false, threads);
}

// ------------------------------------------------------------------ whole buffers

struct WholeDeflate::Impl {
#if KESTRAVON_HAVE_LIBDEFLATE
    ~Impl() {
        if (c) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* c = nullptr;
    int level = -1;
#endif
    std::vector<std::uint8_t> out;
};

WholeDeflate::WholeDeflate() : impl_(std::make_unique<Impl>()) {}
WholeDeflate::~WholeDeflate() = default;

bool WholeDeflate::available() {
#if KESTRAVON_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

std::span<const std::uint8_t> WholeDeflate::compress(std::span<const std::uint8_t> data, int level) {
#if KESTRAVON_HAVE_LIBDEFLATE
    Impl& m = *impl_;
    if (!m.c || level != m.level) {
        if (m.c) libdeflate_free_compressor(m.c);
        m.c = libdeflate_alloc_compressor(level);
        m.level = level;
        if (!m.c) return {};
    }
    m.out.resize(libdeflate_deflate_compress_bound(m.c, data.size()));
    std::size_t n = libdeflate_deflate_compress(m.c, data.data(), data.size(), m.out.data(), m.out.size());
    return std::span<const std::uint8_t>(m.out).first(n);
#else
    (void)data;
    (void)level;
    return {};
#endif
}

bool inflate_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
#if KESTRAVON_HAVE_LIBDEFLATE
    // One decompressor per thread, kept for the thread's life: it holds no stream state.
    struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() {
            if (d) libdeflate_free_decompressor(d);
        }
    };
    thread_local Decompressor held;
    if (!held.d) return false;
    std::size_t got = 0;
    return libdeflate_deflate_decompress(held.d, in.data(), in.size(), out.data(), out.size(), &got) ==
               LIBDEFLATE_SUCCESS &&
           got == out.size();
#else
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = clamp32(in.size());
    z.next_out = out.data();
    z.avail_out = clamp32(out.size());
    const bool whole = in.size() == z.avail_in && out.size() == z.avail_out && inflate(&z, Z_FINISH) == Z_STREAM_END &&
                       z.total_out == out.size();
    inflateEnd(&z);
    return whole;
#endif
}

}  // namespace kestravon::codec
