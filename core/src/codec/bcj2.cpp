// BCJ2 decoding.
//
// The encoder split x86 code into four streams: every byte that is not part of a converted
// branch goes to the main stream; after each E8 (CALL), E9 (JMP) or 0F 8x (Jcc) opcode a
// range-coded bit says whether the following 32-bit operand was converted. Converted
// operands hold absolute targets, big-endian, in the CALL stream (E8) or the jump stream
// (everything else); we turn them back into relative displacements.
#include "codec/bcj2.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kestravon::codec {
namespace {

constexpr unsigned kProbBits = 11;
constexpr unsigned kMoveBits = 5;
constexpr std::uint32_t kTop = 1u << 24;
// The selector stream may be read a few bytes past its end before a decision needs them.
constexpr unsigned kRangeSlack = 4;

IoError damaged(const char* what) { return IoError::msg(std::string("BCJ2 data is damaged: ") + what); }

// A buffered byte source; bulk reads go through `fill`.
class Input {
public:
    Input(std::unique_ptr<io::Reader> r, std::size_t cap) : r_(std::move(r)), buf_(r_ ? cap : 0) {}

    bool present() const { return r_ != nullptr; }
    std::size_t available() const { return end_ - pos_; }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }

    // Refills an empty buffer; false at the end of the stream.
    io::IoResult<bool> fill() {
        if (pos_ < end_) return true;
        pos_ = end_ = 0;
        auto n = r_->read(buf_);
        if (!n) return tl::unexpected(n.error());
        end_ = *n;
        return end_ != 0;
    }

private:
    std::unique_ptr<io::Reader> r_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

inline bool is_jump(std::uint8_t prev, std::uint8_t b) {
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

class Bcj2Decoder final : public io::Reader {
public:
    Bcj2Decoder(std::array<std::unique_ptr<io::Reader>, 4> in, std::uint64_t size)
        : main_(std::move(in[0]), 1 << 16),
          call_(std::move(in[1]), 1 << 14),
          jump_(std::move(in[2]), 1 << 14),
          rc_(std::move(in[3]), 1 << 14),
          left_(size) {
        std::fill(std::begin(probs_), std::end(probs_), std::uint16_t(1u << (kProbBits - 1)));
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(*failed_);
        auto r = decode(out);
        if (!r) failed_ = r.error();
        return r;
    }

private:
    io::IoResult<std::size_t> decode(std::span<std::uint8_t> out) {
        if (left_ == 0 || out.empty()) return 0;
        if (!main_.present() || !call_.present() || !jump_.present() || !rc_.present())
            return io::io_fail(damaged("a stream is missing"));
        if (!started_) {
            for (int i = 0; i < 5; ++i) {
                auto b = rc_byte();
                if (!b) return tl::unexpected(b.error());
                code_ = (code_ << 8) | *b;
            }
            started_ = true;
        }
        std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        std::uint8_t* o = out.data();
        std::size_t n = 0;
        while (n < limit) {
            if (pend_i_ < pend_n_) {
                std::size_t k = std::min<std::size_t>(pend_n_ - pend_i_, limit - n);
                std::memcpy(o + n, pend_ + pend_i_, k);
                pend_i_ += static_cast<unsigned>(k);
                n += k;
                continue;
            }
            if (main_.available() == 0) {
                auto more = main_.fill();
                if (!more) return tl::unexpected(more.error());
                if (!*more) return io::io_fail(damaged("the main stream ends early"));
            }
            // Copy plain bytes up to and including the next branch opcode.
            const std::uint8_t* src = main_.data();
            std::size_t span = std::min(main_.available(), limit - n);
            std::size_t i = 0;
            std::uint8_t prev = prev_, before = 0;
            bool hit = false;
            while (i < span) {
                std::uint8_t b = src[i++];
                if (is_jump(prev, b)) {
                    hit = true;
                    before = prev;
                    prev = b;
                    break;
                }
                prev = b;
            }
            std::memcpy(o + n, src, i);
            main_.skip(i);
            n += i;
            pos_ += static_cast<std::uint32_t>(i);
            prev_ = prev;
            if (!hit) continue;
            // The opcode was the last byte of the output: no decision follows it.
            if (left_ - n == 0) break;
            std::uint8_t op = prev;
            // CALLs are modelled by the byte before the opcode, JMP and Jcc by one bit each.
            std::uint16_t* p = &probs_[op == 0xE8 ? before : op == 0xE9 ? 256 : 257];
            auto bit = decode_bit(*p);
            if (!bit) return tl::unexpected(bit.error());
            if (!*bit) continue;
            Input& s = op == 0xE8 ? call_ : jump_;
            std::uint8_t v[4];
            for (int k = 0; k < 4; ++k) {
                if (s.available() == 0) {
                    auto more = s.fill();
                    if (!more) return tl::unexpected(more.error());
                    if (!*more) return io::io_fail(damaged(op == 0xE8 ? "the call stream ends early" : "the jump stream ends early"));
                }
                v[k] = *s.data();
                s.skip(1);
            }
            std::uint32_t target = (std::uint32_t(v[0]) << 24) | (std::uint32_t(v[1]) << 16) | (std::uint32_t(v[2]) << 8) | v[3];
            std::uint32_t rel = target - (pos_ + 4);
            pend_[0] = std::uint8_t(rel);
            pend_[1] = std::uint8_t(rel >> 8);
            pend_[2] = std::uint8_t(rel >> 16);
            pend_[3] = std::uint8_t(rel >> 24);
            pend_i_ = 0;
            pend_n_ = 4;
            pos_ += 4;
            prev_ = pend_[3];
        }
        left_ -= n;
        return n;
    }

    io::IoResult<std::uint32_t> rc_byte() {
        if (rc_.available() == 0) {
            auto more = rc_.fill();
            if (!more) return tl::unexpected(more.error());
            if (!*more) {
                if (++rc_overrun_ > kRangeSlack) return io::io_fail(damaged("the selector stream ends early"));
                return 0u;
            }
        }
        std::uint8_t b = *rc_.data();
        rc_.skip(1);
        return b;
    }

    io::IoResult<bool> decode_bit(std::uint16_t& prob) {
        std::uint32_t bound = (range_ >> kProbBits) * prob;
        bool bit;
        if (code_ < bound) {
            range_ = bound;
            prob = static_cast<std::uint16_t>(prob + (((1u << kProbBits) - prob) >> kMoveBits));
            bit = false;
        } else {
            range_ -= bound;
            code_ -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> kMoveBits));
            bit = true;
        }
        if (range_ < kTop) {
            auto b = rc_byte();
            if (!b) return tl::unexpected(b.error());
            range_ <<= 8;
            code_ = (code_ << 8) | *b;
        }
        return bit;
    }

    Input main_, call_, jump_, rc_;
    std::uint64_t left_;
    std::uint32_t pos_ = 0;  // output position, modulo 2^32 as the encoder counts it
    std::uint32_t range_ = 0xFFFFFFFF, code_ = 0;
    std::uint16_t probs_[258];
    std::uint8_t prev_ = 0;
    std::uint8_t pend_[4] = {};
    unsigned pend_i_ = 0, pend_n_ = 0;
    unsigned rc_overrun_ = 0;
    bool started_ = false;
    std::optional<IoError> failed_;
};

}  // namespace

std::unique_ptr<io::Reader> bcj2_decoder(std::array<std::unique_ptr<io::Reader>, 4> inputs, std::uint64_t unpack_size) {
    return std::make_unique<Bcj2Decoder>(std::move(inputs), unpack_size);
}

}  // namespace kestravon::codec
