// bzip2: decoding by the decoder of bzip2_block.cpp (libbz2 kept as its reference),
// encoding through libbz2.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <bzlib.h>

#include "codec/buffers.hpp"
#include "codec/bzip2_block.hpp"
#include "codec/codec.hpp"
#include "codec/parallel.hpp"

namespace kestravon::codec {

namespace {

using detail::clamp32;
using detail::Input;
using detail::kCodecBuffer;

// Turns a libbz2 return code into the error callers see. Codes without their own case, such as
// BZ_UNEXPECTED_EOF, keep their number in the text.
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
    // A failed start() leaves its code in failed_, so a set-up error surfaces from the first
    // read().
    Bzip2Reader(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end = {})
        : in_(std::move(in), kCodecBuffer), words_(words), stop_(std::move(end)) {
        start();
    }
    ~Bzip2Reader() override {
        if (live_) BZ2_bzDecompressEnd(&s_);
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(words_.damaged_or(bz_error(failed_)));
        // An empty span returns before the decoder is touched, so a 0 here does not mean the data
        // has ended.
        if (done_ || out.empty()) return 0;
        for (;;) {
            // The end of a stream is acted on only in the read after its last bytes were handed
            // over, so after_member is tested once the caller has them all. A null stop_ means
            // carry on with the next stream.
            if (stream_end_) {
                if (stop_ && stop_->after_member) { done_ = true; return 0; }
                if (in_.available() == 0)
                    if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
                // Input that ends between two streams is a normal end of data; input that ends
                // inside one is reported as truncation at the bottom of the loop.
                if (in_.eof()) { done_ = true; return 0; }
                // The old state must be released before start() clears s_, or its memory would
                // leak. Bytes left in in_ survive the restart and open the next stream.
                BZ2_bzDecompressEnd(&s_);
                live_ = false;
                if (!start()) return io::io_fail(bz_error(failed_));
                stream_end_ = false;
            }
            if (in_.available() == 0)
                if (auto r = in_.refill(); !r) return tl::unexpected(r.error());
            // Both pointers are set again on every round, because a refill overwrites the input
            // buffer and each read() brings its own output span.
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
            s_.avail_in = clamp32(in_.available());
            s_.next_out = reinterpret_cast<char*>(out.data());
            s_.avail_out = clamp32(out.size());
            unsigned before_in = s_.avail_in;
            int r = BZ2_bzDecompress(&s_);
            // The library lowers avail_in by what it used: with 1000 bytes offered and 200 left,
            // 800 are consumed.
            in_.consume(before_in - s_.avail_in);
            std::size_t produced = clamp32(out.size()) - s_.avail_out;
            if (r == BZ_STREAM_END) {
                stream_end_ = true;
                if (produced) return produced;
                // An empty stream yields no bytes, and returning 0 would look like the end of all
                // data, so the loop goes on to the next stream.
                continue;
            }
            if (r != BZ_OK) {
                // What was decoded before the failure is handed over first, whatever the size
                // of the reads, and the failure from the next read on.
                failed_ = r;
                if (produced) return produced;
                return io::io_fail(words_.damaged_or(bz_error(r)));
            }
            if (produced) return produced;
            // No error, no output and no input left means that the stream was cut short; without
            // this test the loop would spin forever.
            if (in_.eof()) return io::io_fail(words_.truncated_or(IoError::unexpected_eof()));
        }
    }

private:
    // Zeroing the struct leaves the allocator hooks null, which makes libbz2 use malloc and free.
    // live_ records whether there is a state to release.
    bool start() {
        std::memset(&s_, 0, sizeof s_);
        int r = BZ2_bzDecompressInit(&s_, 0, 0);
        live_ = r == BZ_OK;
        if (!live_) failed_ = r;
        return live_;
    }

    Input in_;
    Wording words_;
    StreamEndSwitch stop_;
    // libbz2 keeps a pointer back to this struct and checks it on each call, so the object must
    // stay at one address while live_ is set.
    bz_stream s_;
    bool live_ = false;
    bool stream_end_ = false;
    bool done_ = false;
    int failed_ = 0;
};

class Bzip2Encoder final : public Encoder {
public:
    Bzip2Encoder(io::Writer& out, int level) : out_(out), buf_(kCodecBuffer) {
        std::memset(&s_, 0, sizeof s_);
        if (level < 1) level = 1;
        if (level > 9) level = 9;
        // The level gives the block size in units of 100,000 bytes and is clamped first, so 0
        // becomes 1 and 12 becomes 9.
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
            unsigned chunk = clamp32(data.size());
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
            s_.avail_in = chunk;
            // One step may fill buf_ before all input is taken, so it repeats until avail_in is 0;
            // only then is it right to skip the whole chunk below.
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
        // BZ_FINISH has to be repeated until BZ_STREAM_END, since the last block can be larger
        // than buf_. No input may be added in between.
        for (;;) {
            auto r = step(BZ_FINISH);
            if (!r) return tl::unexpected(r.error());
            if (*r) break;
        }
        finished_ = true;
        return {};
    }

private:
    // Runs the compressor once and passes on whatever it produced, so each call starts with an
    // empty buf_. The result is true only when the stream is complete.
    io::IoResult<bool> step(int action) {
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
        return r == BZ_STREAM_END;
    }

    io::Writer& out_;
    std::vector<std::uint8_t> buf_;
    bz_stream s_;
    bool live_ = false;
    bool finished_ = false;
    int failed_ = 0;
};

// The input cut into blocks that each fill one bzip2 block of the level's size (less where
// runs shrink them), each compressed on a worker as a bzip2 stream of its own; the streams
// follow one another in order. The cut depends on the input alone.
class ParallelBzip2Encoder final : public Encoder {
public:
    // level_ is declared before piece_ and so is ready when piece_ is computed: level 9 gives
    // 900,000 - 19 = 899,981 bytes.
    ParallelBzip2Encoder(io::Writer& out, int level, unsigned threads)
        : out_(out), level_(level < 1 ? 1 : level > 9 ? 9 : level),
          // libbz2 ends a block 19 bytes short of the level's size.
          piece_(static_cast<std::size_t>(level_) * 100000 - 19), jobs_(threads, 2 * std::size_t{threads}) {
        cur_.reserve(piece_);
    }

    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (failed_) return io::io_fail(bz_error(failed_));
        if (finished_) return io::io_fail(IoError::msg("write after the end of the compressed stream"));
        while (!data.empty()) {
            // At level 9 a first write of 1,000,000 bytes dispatches 899,981 and keeps 100,019 in
            // cur_ for the next write or finish().
            std::size_t n = std::min(data.size(), piece_ - cur_.size());
            cur_.insert(cur_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
            if (cur_.size() == piece_) {
                if (auto ok = dispatch(); !ok) return ok;
            }
        }
        return {};
    }

    io::IoResult<void> finish() override {
        if (failed_) return io::io_fail(bz_error(failed_));
        if (finished_) return {};
        // An empty input still makes one (empty) stream.
        if (!cur_.empty() || !any_) {
            if (auto ok = dispatch(); !ok) return ok;
        }
        // Waits for the outstanding pieces and writes them out; only then is the output complete.
        while (!jobs_.empty()) {
            if (auto ok = take(); !ok) return ok;
        }
        finished_ = true;
        return {};
    }

private:
    struct Piece {
        std::vector<std::uint8_t> data;
        int status = BZ_OK;
    };

    io::IoResult<void> dispatch() {
        // Makes room by writing out finished pieces first, which bounds the blocks held in memory.
        while (jobs_.full()) {
            if (auto ok = take(); !ok) return ok;
        }
        // The job shares ownership of its input, and level is copied to a local, so the worker
        // touches no member of the encoder.
        auto in = std::make_shared<const std::vector<std::uint8_t>>(std::move(cur_));
        cur_ = {};
        cur_.reserve(piece_);
        any_ = true;
        const int level = level_;
        jobs_.give([in, level] {
            Piece p;
            // libbz2 asks for room of 1% over the input plus 600 bytes, as incompressible data
            // grows: 899,981 bytes get 909,580.
            p.data.resize(in->size() + in->size() / 100 + 600);
            unsigned len = static_cast<unsigned>(p.data.size());
            // len goes in as the capacity and comes back as the compressed length.
            p.status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(p.data.data()), &len,
                                                const_cast<char*>(reinterpret_cast<const char*>(in->data())),
                                                static_cast<unsigned>(in->size()), level, 0, 30);
            p.data.resize(p.status == BZ_OK ? len : 0);
            return p;
        });
        return {};
    }

    // Runs on the caller's thread, as do all uses of out_ and failed_; a worker reports failure
    // only through the piece's status.
    io::IoResult<void> take() {
        Piece p = jobs_.take();
        if (p.status != BZ_OK) {
            failed_ = p.status;
            return io::io_fail(bz_error(p.status));
        }
        return out_.write(p.data);
    }

    io::Writer& out_;
    int level_;
    std::size_t piece_;
    std::vector<std::uint8_t> cur_;
    // Set once a piece was dispatched, so that input ending exactly on a piece boundary gets no
    // extra empty stream.
    bool any_ = false;
    bool finished_ = false;
    int failed_ = 0;
    OrderedJobs<Piece> jobs_;  // last: its workers end before the rest goes
};

}  // namespace

// The null switch means that streams following one another are decoded to the end of the input.
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in) { return bzip2_decoder(std::move(in), nullptr); }

std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end) {
    return bzip2::stream_decoder(std::move(in), Wording{}, std::move(end));
}

std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words) {
    return bzip2::stream_decoder(std::move(in), words, nullptr);
}

// The only factory here that uses Bzip2Reader; the other decoders go through stream_decoder.
std::unique_ptr<io::Reader> bzip2::libbz2_decoder(std::unique_ptr<io::Reader> in) {
    return std::make_unique<Bzip2Reader>(std::move(in), Wording{});
}

std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end) {
    return bzip2::stream_decoder(std::move(in), words, std::move(end));
}

std::unique_ptr<Encoder> bzip2_encoder(io::Writer& out, int level) { return std::make_unique<Bzip2Encoder>(out, level); }

// One thread or none gives a single stream, more give a stream per piece, so the compressed bytes
// differ between the two paths and a reader must accept streams in sequence. Above one, the thread
// count does not change the output.
std::unique_ptr<Encoder> threaded_bzip2_encoder(io::Writer& out, int level, unsigned threads) {
    if (threads <= 1) return bzip2_encoder(out, level);
    return std::make_unique<ParallelBzip2Encoder>(out, level, threads);
}

}  // namespace kestravon::codec
