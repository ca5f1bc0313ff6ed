// Implode decoding. The data starts with the trees: the literal tree (256 codes, only with
// three trees), the length tree (64 codes) and the distance tree (64 codes). Each is stored
// as a byte giving the number of bytes that follow less one, and those bytes: the low four
// bits a bit length less one, the high four bits how many codes in a row have it, less one.
//
// A tree's codes are Shannon-Fano codes: the codes sorted by bit length (stable), the longest
// first get the values 0, 1, 2, ... counted in units of their own length, and the value is sent
// most significant bit first. Bits are read least significant first from each byte.
//
// Then a 1 bit announces a literal (a tree code, or eight plain bits without a literal tree),
// a 0 bit a copy: 6 (4 KiB window) or 7 (8 KiB) plain low bits of the distance, the distance
// tree's code for its high bits, the length tree's code, 63 being followed by eight plain bits
// to add; the length is that plus 2, or 3 with a literal tree, and the distance that plus 1.
// A copy may reach back before the first byte: those bytes are zeros.
#include "codec/implode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

namespace kestravon::codec {

namespace {

constexpr unsigned kMaxBits = 16;
constexpr std::size_t kWindow = 8192;

IoError corrupt() { return IoError::msg("corrupt imploded data"); }

// A decoding table over the next 16 input bits: a code's symbol and length, 0 where no code is.
struct Tree {
    std::vector<std::uint16_t> table;  // (symbol << 5) | length
};

class ImplodeReader final : public io::Reader {
public:
    ImplodeReader(std::unique_ptr<io::Reader> in, std::uint64_t size, ImplodeParams params)
        : in_(std::make_unique<io::BufferedReader>(std::move(in), 16 * 1024)), left_(size), params_(params),
          window_(kWindow, 0) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(corrupt());
        if (!started_) {
            started_ = true;
            auto ok = start();
            if (!ok) return fail(ok.error());
            if (!*ok) ended_ = true;
        }
        std::size_t done = 0;
        while (done < out.size() && left_ > 0 && !ended_) {
            if (copy_left_ > 0) {
                std::size_t k = static_cast<std::size_t>(
                    std::min<std::uint64_t>({out.size() - done, copy_left_, left_}));
                for (std::size_t i = 0; i < k; ++i) {
                    std::uint8_t b = window_[(pos_ - copy_dist_) & (kWindow - 1)];
                    put(b);
                    out[done++] = b;
                }
                copy_left_ -= k;
                left_ -= k;
                continue;
            }
            auto more = next();
            if (!more) return fail(more.error());
            if (!*more) {
                ended_ = true;
                break;
            }
            if (literal_) {
                put(byte_);
                out[done++] = byte_;
                --left_;
                literal_ = false;
            }
        }
        return done;
    }

private:
    tl::unexpected<IoError> fail(IoError e) {
        failed_ = true;
        return tl::unexpected(std::move(e));
    }

    void put(std::uint8_t b) {
        window_[pos_ & (kWindow - 1)] = b;
        ++pos_;
    }

    // Fills the bit buffer up to `want` bits where the input has them.
    io::IoResult<void> fill(unsigned want) {
        while (nbits_ < want && !eof_) {
            std::uint8_t b;
            auto n = in_->read(std::span(&b, 1));
            if (!n) return tl::unexpected(n.error());
            if (*n == 0) {
                eof_ = true;
                break;
            }
            acc_ |= std::uint32_t(b) << nbits_;
            nbits_ += 8;
        }
        return {};
    }

    // `n` plain bits, or none when the input ends first.
    io::IoResult<std::optional<std::uint32_t>> bits(unsigned n) {
        if (auto ok = fill(n); !ok) return tl::unexpected(ok.error());
        if (nbits_ < n) return std::optional<std::uint32_t>{};
        std::uint32_t v = acc_ & ((1u << n) - 1);
        acc_ >>= n;
        nbits_ -= n;
        return std::optional<std::uint32_t>{v};
    }

    // The next symbol of `t`, or none when the input ends first.
    io::IoResult<std::optional<unsigned>> decode(const Tree& t) {
        if (auto ok = fill(kMaxBits); !ok) return tl::unexpected(ok.error());
        std::uint16_t e = t.table[acc_ & 0xFFFF];
        if (e == 0) {
            if (nbits_ >= kMaxBits) return io::io_fail(corrupt());
            return std::optional<unsigned>{};  // the input ends inside a code
        }
        unsigned len = e & 31;
        if (len > nbits_) return std::optional<unsigned>{};
        acc_ >>= len;
        nbits_ -= len;
        return std::optional<unsigned>{static_cast<unsigned>(e >> 5)};
    }

    // Reads a stored tree of `count` codes into `t`; false when the input ends first.
    io::IoResult<bool> read_tree(Tree& t, unsigned count) {
        auto head = bits(8);
        if (!head) return tl::unexpected(head.error());
        if (!*head) return false;
        std::vector<std::uint8_t> lengths;
        lengths.reserve(count);
        for (std::uint32_t i = 0; i <= **head; ++i) {
            auto b = bits(8);
            if (!b) return tl::unexpected(b.error());
            if (!*b) return false;
            unsigned len = (**b & 15) + 1, run = (**b >> 4) + 1;
            if (lengths.size() + run > count) return io::io_fail(corrupt());
            lengths.insert(lengths.end(), run, static_cast<std::uint8_t>(len));
        }
        if (lengths.size() != count) return io::io_fail(corrupt());

        std::vector<unsigned> order(count);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return lengths[a] < lengths[b]; });
        t.table.assign(std::size_t(1) << kMaxBits, 0);
        std::uint32_t code = 0, step = 0;
        unsigned last = 0;
        for (std::size_t i = count; i-- > 0;) {
            unsigned sym = order[i], len = lengths[sym];
            code += step;
            if (len != last) {
                last = len;
                step = 1u << (kMaxBits - len);
            }
            if (code > 0xFFFF) return io::io_fail(corrupt());
            // The code sent most significant bit first: its bits reversed index the table.
            std::uint32_t v = code >> (kMaxBits - len), r = 0;
            for (unsigned k = 0; k < len; ++k) r |= ((v >> k) & 1u) << (len - 1 - k);
            for (std::uint32_t idx = r; idx <= 0xFFFF; idx += 1u << len) {
                if (t.table[idx] != 0) return io::io_fail(corrupt());  // not a prefix code
                t.table[idx] = static_cast<std::uint16_t>((sym << 5) | len);
            }
        }
        return true;
    }

    io::IoResult<bool> start() {
        if (params_.literal_tree) {
            auto ok = read_tree(literals_, 256);
            if (!ok || !*ok) return ok;
        }
        for (Tree* t : {&lengths_, &distances_}) {
            auto ok = read_tree(*t, 64);
            if (!ok || !*ok) return ok;
        }
        return true;
    }

    // Decodes the next literal (into byte_) or copy (into copy_left_, copy_dist_); false at
    // the end of the input.
    io::IoResult<bool> next() {
        auto flag = bits(1);
        if (!flag) return tl::unexpected(flag.error());
        if (!*flag) return false;
        if (**flag) {
            if (params_.literal_tree) {
                auto s = decode(literals_);
                if (!s) return tl::unexpected(s.error());
                if (!*s) return false;
                byte_ = static_cast<std::uint8_t>(**s);
            } else {
                auto b = bits(8);
                if (!b) return tl::unexpected(b.error());
                if (!*b) return false;
                byte_ = static_cast<std::uint8_t>(**b);
            }
            literal_ = true;
            return true;
        }
        unsigned low_bits = params_.large_window ? 7 : 6;
        auto low = bits(low_bits);
        if (!low) return tl::unexpected(low.error());
        if (!*low) return false;
        auto high = decode(distances_);
        if (!high) return tl::unexpected(high.error());
        if (!*high) return false;
        auto len = decode(lengths_);
        if (!len) return tl::unexpected(len.error());
        if (!*len) return false;
        std::uint32_t n = **len;
        if (n == 63) {
            auto extra = bits(8);
            if (!extra) return tl::unexpected(extra.error());
            if (!*extra) return false;
            n += **extra;
        }
        copy_left_ = n + (params_.literal_tree ? 3 : 2);
        copy_dist_ = ((std::uint64_t(**high) << low_bits) | **low) + 1;
        return true;
    }

    std::unique_ptr<io::Reader> in_;
    std::uint64_t left_;
    ImplodeParams params_;
    Tree literals_, lengths_, distances_;
    std::vector<std::uint8_t> window_;  // the last 8 KiB of output; zeros before the first byte
    std::uint64_t pos_ = 0;             // bytes written so far
    std::uint64_t copy_left_ = 0, copy_dist_ = 0;
    std::uint32_t acc_ = 0;
    unsigned nbits_ = 0;
    std::uint8_t byte_ = 0;
    bool literal_ = false, started_ = false, ended_ = false, eof_ = false, failed_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> implode_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size, ImplodeParams params) {
    return std::make_unique<ImplodeReader>(std::move(in), size, params);
}

}  // namespace kestravon::codec
