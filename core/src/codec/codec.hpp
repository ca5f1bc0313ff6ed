// Stream codecs: decoders wrap a Reader, encoders write into a borrowed Writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "io/io.hpp"

namespace kestravon::codec {

// The texts an engine gives a decoder's own failures, where they differ from the codec's:
// the data ends early, or it is damaged. Null keeps the codec's text; failures of the
// wrapped reader always pass through as they are.
struct Wording {
    const char* truncated = nullptr;
    const char* damaged = nullptr;
    IoError truncated_or(IoError own) const { return truncated ? IoError::msg(truncated) : std::move(own); }
    IoError damaged_or(IoError own) const { return damaged ? IoError::msg(damaged) : std::move(own); }
};

// Set by the reader of the data once it has read all it needs (the end blocks of a TAR
// archive inside): the stream then ends with the member it is in (a gzip member, an xz or
// bzip2 stream, a Zstandard frame) once that member's own checks pass, and whatever follows
// it, another member or any other bytes, is not read. Unset, a stream goes on to its last byte.
//
// A decoder tests `after_member` at each member's end and nowhere else: once it has handed
// over every byte of that member and before it decodes anything that follows. A stream decoded
// ahead on another thread (codec/ahead.hpp) learns from those tests where the members end.
class StreamEnd {
public:
    // Told of every test of the switch; answers it in the switch's place.
    class Watch {
    public:
        virtual bool member_ends() = 0;

    protected:
        ~Watch() = default;
    };

    class Flag {
    public:
        Flag() = default;
        explicit Flag(Watch* watch) : watch_(watch) {}
        Flag(const Flag&) = delete;
        Flag& operator=(const Flag&) = delete;
        // Set by the reader of the data (on any thread).
        Flag& operator=(bool on) {
            on_.store(on, std::memory_order_release);
            return *this;
        }
        // The decoder's test at a member's end.
        explicit operator bool() const { return watch_ ? watch_->member_ends() : is_set(); }
        // Whether it is set, without counting as a decoder's test.
        bool is_set() const { return on_.load(std::memory_order_acquire); }

    private:
        std::atomic<bool> on_{false};
        Watch* watch_ = nullptr;
    };

    StreamEnd() = default;
    // A switch whose tests `watch` answers.
    explicit StreamEnd(Watch& watch) : after_member(&watch) {}

    Flag after_member;
};
using StreamEndSwitch = std::shared_ptr<const StreamEnd>;

// gzip (RFC 1952); members that follow one another decode as one stream.
std::unique_ptr<io::Reader> gzip_decoder(std::unique_ptr<io::Reader> in);
std::unique_ptr<io::Reader> gzip_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end);
// Raw Deflate (ZIP method 8); ends at the end of the Deflate stream.
std::unique_ptr<io::Reader> deflate_decoder(std::unique_ptr<io::Reader> in);
std::unique_ptr<io::Reader> deflate_decoder(std::unique_ptr<io::Reader> in, const Wording& words);
// Decodes a whole raw Deflate stream held in memory into `out` in one call. True only when
// `in` begins with a complete stream that decodes to exactly out.size() bytes; anything else
// (damage, more or fewer bytes) is false, and the stream is to be read through
// deflate_decoder(), which names the fault.
bool inflate_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// xz and LZMA-alone, concatenated streams, no memory limit.
std::unique_ptr<io::Reader> xz_decoder(std::unique_ptr<io::Reader> in);
std::unique_ptr<io::Reader> xz_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end);
// The same with an xz stream's blocks decoded on `threads` workers (1: the decoder above).
std::unique_ptr<io::Reader> threaded_xz_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end, unsigned threads);
// bzip2, multi-stream.
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in);
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end);
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words);
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end);
// The same with the blocks of each stream found by their signatures and decoded on `threads`
// workers, at most two blocks per worker ahead (1: the decoder above). The output and the
// errors are those of the one-thread decoder; a block is given only once its CRC matches.
std::unique_ptr<io::Reader> threaded_bzip2_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end, unsigned threads);
std::unique_ptr<io::Reader> threaded_bzip2_decoder(std::unique_ptr<io::Reader> in, const Wording& words, unsigned threads);
// Zstandard, frames decoded one after another; a stream that ends inside a frame
// fails with "incomplete frame".
io::IoResult<std::unique_ptr<io::Reader>> zstd_decoder(std::unique_ptr<io::Reader> in);
io::IoResult<std::unique_ptr<io::Reader>> zstd_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end);
// The same without checking the frames' content checksums (for a reader that needs the bytes
// but not their check, as a listing that stops at a TAR archive's end blocks): every other
// fault of the data still fails, and the bytes are the same.
io::IoResult<std::unique_ptr<io::Reader>> unchecked_zstd_decoder(std::unique_ptr<io::Reader> in, StreamEndSwitch end);

// An encoder: write() compresses, finish() writes the trailer. Dropping an
// unfinished encoder abandons the stream.
class Encoder : public io::Writer {
public:
    virtual io::IoResult<void> finish() = 0;
};

// Compresses whole buffers into raw Deflate streams in one call, keeping one compressor for
// every buffer, where the build has a one-shot compressor (libdeflate found).
class WholeDeflate {
public:
    WholeDeflate();
    ~WholeDeflate();
    WholeDeflate(const WholeDeflate&) = delete;
    WholeDeflate& operator=(const WholeDeflate&) = delete;
    // False in a build without one: then compress() always fails.
    static bool available();
    // The Deflate stream of `data` at `level` (valid until the next call); empty when the
    // compressor fails.
    std::span<const std::uint8_t> compress(std::span<const std::uint8_t> data, int level);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One gzip member: no name, mtime 0, OS 255, extra flags 4/0/2 for level 1/other/9.
std::unique_ptr<Encoder> gzip_encoder(io::Writer& out, int level);
// Raw Deflate at `level`.
std::unique_ptr<Encoder> deflate_encoder(io::Writer& out, int level);
// xz easy preset `level`, CRC-64, one thread.
std::unique_ptr<Encoder> xz_encoder(io::Writer& out, int level);
// bzip2, block size `level`, work factor 30.
std::unique_ptr<Encoder> bzip2_encoder(io::Writer& out, int level);
// Zstandard at `level`, one thread.
std::unique_ptr<Encoder> zstd_encoder(io::Writer& out, int level);

// The same encoders compressing on `threads` workers; 1 is the one-thread encoder above. With
// 2 or more the stream's bytes are the same whatever their number, and the workers end when
// the encoder is dropped. Write and finish stay on the caller's thread.
// gzip: the stream cut into pieces, each primed with the 32 KiB before it, joined into one member.
std::unique_ptr<Encoder> threaded_gzip_encoder(io::Writer& out, int level, unsigned threads);
// Raw Deflate cut and joined the same way.
std::unique_ptr<Encoder> threaded_deflate_encoder(io::Writer& out, int level, unsigned threads);
// xz: liblzma's block encoder, blocks of three dictionaries.
std::unique_ptr<Encoder> threaded_xz_encoder(io::Writer& out, int level, unsigned threads);
// bzip2: the input cut into blocks of the level's size, each its own bzip2 stream, the
// streams one after another (which decoders read as one).
std::unique_ptr<Encoder> threaded_bzip2_encoder(io::Writer& out, int level, unsigned threads);
// Zstandard: libzstd's workers.
std::unique_ptr<Encoder> threaded_zstd_encoder(io::Writer& out, int level, unsigned threads);

}  // namespace kestravon::codec
