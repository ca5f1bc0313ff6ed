// The RISC-V branch converter. The encoder turns the targets of JAL and of AUIPC pairs
// (AUIPC followed by an instruction that uses its register) from relative into absolute
// addresses, stored big-endian where that compresses better, and swaps AUIPC pairs that
// would look like converted ones into a form of their own; this undoes both.
#include "codec/riscv.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestravon::codec {

namespace {

std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t load_be(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void store_le(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

constexpr std::uint8_t kJalRa = 0xEF;     // JAL's opcode with the low bit of rd set
constexpr std::uint32_t kAuipc = 0x17;

}  // namespace

std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos) {
    if (buf.size() < 8) return 0;
    std::uint8_t* b = buf.data();
    const std::size_t last = buf.size() - 8;  // every step looks at up to eight bytes
    std::size_t i = 0;
    while (i <= last) {
        const std::uint32_t pc = pos + static_cast<std::uint32_t>(i);
        if (b[i] == kJalRa) {
            // JAL with rd x1 or x5: the 20-bit target is stored absolute, high bits first.
            if ((b[i + 1] & 0x0D) != 0) {
                i += 2;
                continue;
            }
            std::uint32_t target = (std::uint32_t(b[i + 1] & 0xF0) << 13) | (std::uint32_t(b[i + 2]) << 9) |
                                   (std::uint32_t(b[i + 3]) << 1);
            std::uint32_t rel = target - pc;
            // Back into the J-type immediate: imm[19:12] in bits 12..19, imm[11] in bit 20,
            // imm[10:1] in bits 21..30, imm[20] in bit 31.
            b[i + 1] = static_cast<std::uint8_t>((b[i + 1] & 0x0F) | ((rel >> 8) & 0xF0));
            b[i + 2] = static_cast<std::uint8_t>(((rel >> 16) & 0x0F) | ((rel >> 7) & 0x10) | ((rel << 4) & 0xE0));
            b[i + 3] = static_cast<std::uint8_t>(((rel >> 4) & 0x7F) | ((rel >> 13) & 0x80));
            i += 4;
            continue;
        }
        if ((b[i] & 0x7F) != kAuipc) {
            i += 2;
            continue;
        }
        std::uint32_t first = load_le(b + i);
        std::uint32_t second;
        if (first & 0xE80) {
            // rd is neither x0 nor x2: either a plain AUIPC or a pair that was stored
            // swapped because it looked like a converted one.
            second = load_le(b + i + 4);
            // A pair: the next instruction is 32 bits wide and reads AUIPC's rd.
            if ((((first << 8) ^ (second - 3)) & 0xF8003) != 0) {
                i += 6;
                continue;
            }
            std::uint32_t value = (first & 0xFFFFF000) + (second >> 20);
            first = kAuipc | (2u << 7) | (second << 12);
            second = value;
        } else {
            // rd x0 or x2 marks a converted pair, whose second register sits in the top five
            // bits and whose target follows, absolute and big-endian.
            const std::uint32_t reg = first >> 27;
            if (((first - 0x3117) << 18) >= (reg & 0x1D)) {
                i += 4;
                continue;
            }
            std::uint32_t rel = load_be(b + i + 4) - pc;
            second = (first >> 12) | (rel << 20);
            // AUIPC takes the upper part, rounded for the sign of the low twelve bits.
            first = kAuipc | (reg << 7) | ((rel + 0x800) & 0xFFFFF000);
        }
        store_le(b + i, first);
        store_le(b + i + 4, second);
        i += 8;
    }
    return i;
}

namespace {

class RiscvReader final : public io::Reader {
public:
    RiscvReader(std::unique_ptr<io::Reader> in, std::uint32_t start) : in_(std::move(in)), buf_(kSize), pos_(start) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (head_ == ready_) {
            if (auto ok = refill(); !ok) return tl::unexpected(ok.error());
            if (head_ == ready_) return 0;
        }
        std::size_t k = std::min(out.size(), ready_ - head_);
        std::memcpy(out.data(), buf_.data() + head_, k);
        head_ += k;
        return k;
    }

private:
    static constexpr std::size_t kSize = 64 * 1024;

    io::IoResult<void> refill() {
        // The bytes not yet final move to the front, and more input follows them.
        std::memmove(buf_.data(), buf_.data() + ready_, filled_ - ready_);
        filled_ -= ready_;
        head_ = ready_ = 0;
        while (!eof_ && filled_ < buf_.size()) {
            auto n = in_->read(std::span(buf_.data() + filled_, buf_.size() - filled_));
            if (!n) return tl::unexpected(n.error());
            if (*n == 0) eof_ = true;
            filled_ += *n;
        }
        std::size_t done = riscv_decode(std::span(buf_.data(), filled_), pos_);
        // At the end of the stream the last few bytes stay as they are.
        if (eof_) done = filled_;
        pos_ += static_cast<std::uint32_t>(done);
        ready_ = done;
        return {};
    }

    std::unique_ptr<io::Reader> in_;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0, ready_ = 0, filled_ = 0;
    std::uint32_t pos_;
    bool eof_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> riscv_decoder(std::unique_ptr<io::Reader> in, std::uint32_t start) {
    return std::make_unique<RiscvReader>(std::move(in), start);
}

}  // namespace kestravon::codec
