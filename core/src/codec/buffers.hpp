// Shared plumbing of the codec adapters: the input side of decoders and the output side of encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "io/io.hpp"

namespace kestravon::codec::detail {

// Large enough that the libraries work in long runs; small enough to stay cheap per stream.
inline constexpr std::size_t kCodecBuffer = 128 * 1024;

// Caps a span length to what a library's 32-bit length field can take.
inline unsigned clamp32(std::size_t n) {
    constexpr std::size_t cap = std::size_t{1} << 30;
    return static_cast<unsigned>(n < cap ? n : cap);
}

// Compressed input drawn from the wrapped reader in large chunks.
class Input {
public:
    Input(std::unique_ptr<io::Reader> in, std::size_t capacity) : in_(std::move(in)), buf_(capacity) {}

    // Refills when everything was consumed; sets eof() once the reader is exhausted.
    io::IoResult<void> refill() {
        if (pos_ < end_ || eof_) return {};
        auto n = in_->read(buf_);
        if (!n) return tl::unexpected(n.error());
        pos_ = 0;
        end_ = *n;
        if (*n == 0) eof_ = true;
        return {};
    }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    // The unconsumed bytes, for a decoder that amends a header before its library reads it.
    std::uint8_t* mutable_data() { return buf_.data() + pos_; }
    std::size_t available() const { return end_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    bool eof() const { return eof_ && pos_ == end_; }

private:
    std::unique_ptr<io::Reader> in_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// A reader that fails every read with one error (a codec whose set-up failed).
class FailedReader final : public io::Reader {
public:
    explicit FailedReader(IoError e) : e_(std::move(e)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t>) override { return io::io_fail(e_); }

private:
    IoError e_;
};

}  // namespace kestravon::codec::detail
