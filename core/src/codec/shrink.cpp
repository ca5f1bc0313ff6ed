// Shrink decoding. Codes are read least significant bit first. Codes below 256 are bytes,
// 256 announces a control code (1: codes grow by one bit, up to 13; 2: every code that is no
// other code's prefix is freed), and each further code defines the lowest free code as the
// previous string followed by the first byte of the current one.
#include "codec/shrink.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace kestravon::codec {

namespace {

constexpr unsigned kMinBits = 9, kMaxBits = 13;
constexpr std::uint32_t kCodes = 1u << kMaxBits;
constexpr std::uint32_t kControl = 256, kFirstFree = 257;
constexpr std::uint16_t kUnused = 0xFFFF;  // the prefix of a free code

class ShrinkReader final : public io::Reader {
public:
    ShrinkReader(std::unique_ptr<io::Reader> in, std::uint64_t size)
        : in_(std::make_unique<io::BufferedReader>(std::move(in), 16 * 1024)), left_(size), prefix_(kCodes, kUnused),
          suffix_(kCodes, 0), stack_(kCodes) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            prefix_[c] = 0;  // a byte: a string of its own
            suffix_[c] = static_cast<std::uint8_t>(c);
        }
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && left_ > 0) {
            if (pos_ == len_) {
                auto more = decode_next();
                if (!more) return tl::unexpected(more.error());
                if (!*more) break;
            }
            std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>({out.size() - done, len_ - pos_, left_}));
            std::memcpy(out.data() + done, stack_.data() + pos_, k);
            pos_ += k;
            done += k;
            left_ -= k;
        }
        return done;
    }

private:
    static IoError corrupt() { return IoError::msg("corrupt shrunk data"); }

    // The next code, or none when the input ends.
    io::IoResult<std::optional<std::uint32_t>> code() {
        while (nbits_ < bits_) {
            std::uint8_t b;
            auto n = in_->read(std::span(&b, 1));
            if (!n) return tl::unexpected(n.error());
            if (*n == 0) return std::optional<std::uint32_t>{};
            acc_ |= std::uint32_t(b) << nbits_;
            nbits_ += 8;
        }
        std::uint32_t c = acc_ & ((1u << bits_) - 1);
        acc_ >>= bits_;
        nbits_ -= bits_;
        return std::optional<std::uint32_t>{c};
    }

    bool in_use(std::uint32_t c) const { return c < 256 || (c >= kFirstFree && prefix_[c] != kUnused); }

    void find_free() {
        while (free_ < kCodes && prefix_[free_] != kUnused) ++free_;
    }

    void partial_clear() {
        std::vector<bool> is_prefix(kCodes, false);
        for (std::uint32_t c = kFirstFree; c < kCodes; ++c)
            if (prefix_[c] != kUnused && prefix_[c] >= kFirstFree) is_prefix[prefix_[c]] = true;
        for (std::uint32_t c = kFirstFree; c < kCodes; ++c)
            if (!is_prefix[c]) prefix_[c] = kUnused;
        free_ = kFirstFree;
        find_free();
    }

    // Writes the string of `c` into the front of stack_; its length, 0 when it is malformed.
    std::size_t spell(std::uint32_t c) {
        std::size_t n = 0;
        // Walked from its last byte back to its first, then turned round.
        while (c >= 256) {
            if (n == kCodes || prefix_[c] == kUnused) return 0;
            stack_[n++] = suffix_[c];
            c = prefix_[c];
        }
        if (n == kCodes) return 0;
        stack_[n++] = static_cast<std::uint8_t>(c);
        std::reverse(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    // Decodes the next string into stack_; false at the end of the input.
    io::IoResult<bool> decode_next() {
        for (;;) {
            auto c = code();
            if (!c) return tl::unexpected(c.error());
            if (!*c) return false;
            std::uint32_t cur = **c;
            if (cur == kControl) {
                auto sub = code();
                if (!sub) return tl::unexpected(sub.error());
                if (!*sub) return false;
                if (**sub == 1 && bits_ < kMaxBits) ++bits_;
                else if (**sub == 2) partial_clear();
                else return io::io_fail(corrupt());
                continue;
            }
            if (!have_prev_) {
                if (cur >= 256) return io::io_fail(corrupt());
                stack_[0] = static_cast<std::uint8_t>(cur);
                pos_ = 0;
                len_ = 1;
                prev_ = cur;
                have_prev_ = true;
                return true;
            }
            std::uint8_t first;
            if (in_use(cur)) {
                std::size_t n = spell(cur);
                if (n == 0) return io::io_fail(corrupt());
                first = stack_[0];
            } else if (cur == free_) {
                // The code being defined now: the previous string and its own first byte.
                std::size_t n = spell(prev_);
                if (n == 0) return io::io_fail(corrupt());
                first = stack_[0];
            } else {
                return io::io_fail(corrupt());
            }
            if (free_ < kCodes) {
                prefix_[free_] = static_cast<std::uint16_t>(prev_);
                suffix_[free_] = first;
                ++free_;
                find_free();
            }
            len_ = spell(cur);
            if (len_ == 0) return io::io_fail(corrupt());
            pos_ = 0;
            prev_ = cur;
            return true;
        }
    }

    std::unique_ptr<io::Reader> in_;
    std::uint64_t left_;
    std::vector<std::uint16_t> prefix_;
    std::vector<std::uint8_t> suffix_;
    std::vector<std::uint8_t> stack_;  // the current string
    std::size_t pos_ = 0, len_ = 0;
    std::uint32_t acc_ = 0;
    unsigned nbits_ = 0, bits_ = kMinBits;
    std::uint32_t free_ = kFirstFree;
    std::uint32_t prev_ = 0;
    bool have_prev_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> shrink_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size) {
    return std::make_unique<ShrinkReader>(std::move(in), size);
}

}  // namespace kestravon::codec
