// bzip2 through libbz2.
#include <cstring>
#include <string>

#include <bzlib.h>

#include "codec/buffers.hpp"
#include "codec/codec.hpp"

namespace kestravon::codec {

namespace {

using detail::clamp32;
using detail::Input;
using detail::kCodecBuffer;

IoError bz_error(int r) {
    switch (r) {
    case BZ_MEM_ERROR: return IoError::msg("out of memory in the bzip2 codec");
    case BZ_DATA_ERROR_MAGIC: return IoError::msg("not a bzip2 stream");
    case BZ_DATA_ERROR: return IoError::msg("corrupt bzip2 stream");
    default: return IoError::msg("bzip2 codec error " + std::to_string(r));
    }
}

// Decodes bzip2 streams that follow one another as one stream.
class Bzip2Reader final : public io::Reader {
public:
    // A constructor cannot return an error, so a failed start() leaves its code in failed_ and the
    // first read() reports it.
    Bzip2Reader(std::unique_ptr<io::Reader> in, const Wording& words) : in_(std::move(in), kCodecBuffer), words_(words) {
        start();
    }
    ~Bzip2Reader() override {
        if (live_) BZ2_bzDecompressEnd(&s_);
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // A library failure is permanent: the saved code is reported again on later reads, and the
        // stream is not touched.
        if (failed_) return io::io_fail(words_.damaged_or(bz_error(failed_)));
        if (done_ || out.empty()) return 0;
        for (;;) {
            if (stream_end_) {
                // Bytes left in the buffer after a stream's end already belong to the next one;
                // refill only when there are none. Whatever follows must be a bzip2 stream too, or
                // decoding fails on its header.
                if (in_.available() == 0)
                    if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
                if (in_.eof()) { done_ = true; return 0; }
                BZ2_bzDecompressEnd(&s_);
                live_ = false;
                if (!start()) return io::io_fail(bz_error(failed_));
                stream_end_ = false;
            }
            if (in_.available() == 0)
                if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
            // All pointers are set afresh each turn, since a refill moves the input back to the
            // start of its buffer and the caller's span differs between reads.
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
            s_.avail_in = clamp32(in_.available());
            s_.next_out = reinterpret_cast<char*>(out.data());
            s_.avail_out = clamp32(out.size());
            unsigned before_in = s_.avail_in;
            int r = BZ2_bzDecompress(&s_);
            // The library lowers avail_in by what it used; if 1000 bytes were offered and 200
            // remain, 800 are consumed.
            in_.consume(before_in - s_.avail_in);
            std::size_t produced = clamp32(out.size()) - s_.avail_out;
            if (r == BZ_STREAM_END) {
                stream_end_ = true;
                // Hand out the last bytes first; the next read() sees stream_end_ and looks for
                // another stream. With nothing produced the loop goes on, because returning 0
                // would tell the caller that all data has ended.
                if (produced) return produced;
                continue;
            }
            if (r != BZ_OK) {
                failed_ = r;
                return io::io_fail(words_.damaged_or(bz_error(r)));
            }
            if (produced) return produced;
            // Tested only after a call without output: the library can still hold decoded data
            // once its input is used up. Input that is empty from the start also ends here, as
            // truncated.
            if (in_.eof()) return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
        }
    }

private:
    bool start() {
        // The zeroed allocator fields make libbz2 use malloc and free.
        std::memset(&s_, 0, sizeof s_);
        // The last two arguments select no diagnostics and the normal algorithm rather than the
        // slower one that saves memory.
        int r = BZ2_bzDecompressInit(&s_, 0, 0);
        live_ = r == BZ_OK;
        if (!live_) failed_ = r;
        return live_;
    }

    Input in_;
    Wording words_;
    bz_stream s_;
    // True only while s_ holds library state, so that BZ2_bzDecompressEnd runs once for each
    // successful init.
    bool live_ = false;
    bool stream_end_ = false;
    bool done_ = false;
    // Zero is BZ_OK, which lets the code double as the "has failed" flag.
    int failed_ = 0;
};

class Bzip2Encoder final : public Encoder {
public:
    Bzip2Encoder(io::Writer& out, int level) : out_(out), buf_(kCodecBuffer) {
        std::memset(&s_, 0, sizeof s_);
        // libbz2 accepts block sizes from 1 to 9, in units of 100,000 bytes; a level of 0 becomes
        // 1 and 12 becomes 9.
        if (level < 1) level = 1;
        if (level > 9) level = 9;
        int r = BZ2_bzCompressInit(&s_, level, 0, 30);
        if (r != BZ_OK) failed_ = r;
        else live_ = true;
    }
    ~Bzip2Encoder() override {
        if (live_) BZ2_bzCompressEnd(&s_);
    }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (failed_) return io::io_fail(bz_error(failed_));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        while (!data.empty()) {
            // At most 1 GiB per turn, to fit the 32-bit avail_in; a 3 GiB span takes three turns.
            unsigned chunk = clamp32(data.size());
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
            s_.avail_in = chunk;
            // One step may stop with input left over because the output buffer is full, so repeat
            // until the chunk is used up.
            while (s_.avail_in > 0) {
                if (auto r = step(BZ_RUN); !r) return tl::unexpected(r.error());
            }
            data = data.subspan(chunk);
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (failed_) return io::io_fail(bz_error(failed_));
        if (finished_) return {};
        s_.next_in = nullptr;
        s_.avail_in = 0;
        // The remaining output may exceed one buffer, so BZ_FINISH is repeated until the library
        // reports the stream's end. Without any earlier write() this still emits a valid, empty
        // bzip2 stream.
        for (;;) {
            auto r = step(BZ_FINISH);
            if (!r) return tl::unexpected(r.error());
            if (*r) break;
        }
        finished_ = true;
        return {};
    }

private:
    io::IoResult<bool> step(int action) {
        // Each step writes out everything it produced before returning, so the buffer can be
        // reused from its start.
        s_.next_out = reinterpret_cast<char*>(buf_.data());
        s_.avail_out = static_cast<unsigned>(buf_.size());
        int r = BZ2_bzCompress(&s_, action);
        if (r != BZ_RUN_OK && r != BZ_FINISH_OK && r != BZ_STREAM_END) {
            failed_ = r;
            return io::io_fail(bz_error(r));
        }
        std::size_t n = buf_.size() - s_.avail_out;
        if (n) {
            if (auto w = out_.write(std::span<const std::uint8_t>(buf_.data(), n)); !w) return tl::unexpected(w.error());
        }
        // True only once BZ_FINISH has completed the stream; write() ignores this value.
        return r == BZ_STREAM_END;
    }

    // Not owned: the writer must outlive the encoder's last write() or finish().
    io::Writer& out_;
    std::vector<std::uint8_t> buf_;
    bz_stream s_;
    bool live_ = false;
    bool finished_ = false;
    int failed_ = 0;
};

}  // namespace

std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in) { return bzip2_decoder(std::move(in), {}); }

std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words) {
    return std::make_unique<Bzip2Reader>(std::move(in), words);
}

std::unique_ptr<Encoder> bzip2_encoder(io::Writer& out, int level) { return std::make_unique<Bzip2Encoder>(out, level); }

}  // namespace kestravon::codec
