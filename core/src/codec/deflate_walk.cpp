// The Deflate block walker: it reads block headers and prefix codes as an inflater does, and
// steps over every literal, length and distance without writing anything.
#include "codec/deflate_walk.hpp"

#include <bit>
#include <cstring>

namespace kestravon::codec {

namespace {

enum Kind : std::uint32_t { kNone = 0, kLiteral, kLength, kEnd, kDistance, kCodeLength };

// An entry: the number of bits the code and its extra bits take (bits 0-7), the kind
// (bits 8-15) and the symbol (bits 16-31); 0 where no code of the prefix code begins.
constexpr std::uint32_t entry(Kind kind, unsigned symbol, unsigned bits) { return bits | (kind << 8) | (symbol << 16); }
constexpr unsigned bits_of(std::uint32_t e) { return e & 0xff; }
constexpr Kind kind_of(std::uint32_t e) { return static_cast<Kind>((e >> 8) & 0xff); }
constexpr unsigned symbol_of(std::uint32_t e) { return e >> 16; }

constexpr unsigned kMaxCodeBits = 15;
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned distance_extra(unsigned d) { return d < 4 ? 0 : d / 2 - 1; }

enum class Alphabet { LiteralLength, Distance, CodeLength };

// A table indexed by the next `bits` bits of the stream, first bit lowest.
struct Table {
    unsigned bits = 0;
    std::vector<std::uint32_t> entries;

    // False for lengths that are no prefix code (more codes of a length than fit).
    bool build(const std::uint8_t* lengths, unsigned n, Alphabet alphabet) {
        unsigned count[kMaxCodeBits + 1] = {};
        for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
        count[0] = 0;
        int left = 1;
        unsigned longest = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = 2 * left - static_cast<int>(count[len]);
            if (left < 0) return false;
            if (count[len]) longest = len;
        }
        bits = longest;
        entries.assign(std::size_t{1} << longest, 0);
        unsigned next[kMaxCodeBits + 2] = {};
        unsigned code = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        for (unsigned sym = 0; sym < n; ++sym) {
            const unsigned len = lengths[sym];
            if (!len) continue;
            const unsigned c = next[len]++;
            // Codes are sent first bit first: the table is indexed by the code reversed.
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
            std::uint32_t e = 0;
            switch (alphabet) {
            case Alphabet::LiteralLength:
                if (sym < 256) e = entry(kLiteral, sym, len);
                else if (sym == 256) e = entry(kEnd, sym, len);
                else if (sym < 286) e = entry(kLength, sym, len + kLengthExtra[sym - 257]);
                break;
            case Alphabet::Distance:
                if (sym < 30) e = entry(kDistance, sym, len + distance_extra(sym));
                break;
            case Alphabet::CodeLength:
                e = entry(kCodeLength, sym, len);
                break;
            }
            for (std::size_t k = reversed; k < entries.size(); k += std::size_t{1} << len) entries[k] = e;
        }
        return true;
    }
};

// Bits taken first bit lowest. Past the end it reads zeros and marks itself bad once any
// of them was taken.
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> s) : p_(s.data()), n_(s.size()) {}

    // At least 48 bits to peek at afterwards.
    void refill() {
        if (pos_ + 8 <= n_) {
            std::uint64_t w;
            std::memcpy(&w, p_ + pos_, 8);
            if constexpr (std::endian::native == std::endian::big) w = byteswap(w);
            buf_ |= w << have_;
            pos_ += (63 - have_) >> 3;
            have_ |= 56;
            return;
        }
        while (have_ <= 56) {
            buf_ |= std::uint64_t{pos_ < n_ ? p_[pos_] : std::uint8_t{0}} << have_;
            ++pos_;
            have_ += 8;
        }
        if (taken() > 8 * n_) bad_ = true;
    }

    unsigned peek(unsigned n) const { return static_cast<unsigned>(buf_ & ((std::uint64_t{1} << n) - 1)); }
    void drop(unsigned n) {
        buf_ >>= n;
        have_ -= n;
    }
    unsigned take(unsigned n) {
        unsigned v = peek(n);
        drop(n);
        return v;
    }
    // Bits taken so far, padding included.
    std::size_t taken() const { return 8 * pos_ - have_; }
    bool bad() const { return bad_ || taken() > 8 * n_; }
    // Goes on at byte `at`.
    void seek(std::size_t at) {
        pos_ = at;
        buf_ = 0;
        have_ = 0;
    }

private:
    static std::uint64_t byteswap(std::uint64_t v) {
        std::uint64_t r = 0;
        for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xff);
        return r;
    }

    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::uint64_t buf_ = 0;
    unsigned have_ = 0;
    bool bad_ = false;
};

struct FixedTables {
    Table literal, distance;
    FixedTables() {
        std::uint8_t l[288];
        for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        literal.build(l, 288, Alphabet::LiteralLength);
        std::uint8_t d[32];
        std::memset(d, 5, sizeof d);
        distance.build(d, 32, Alphabet::Distance);
    }
};

// Steps over one block's codes up to its end-of-block code.
bool walk_codes(Bits& in, const Table& literal, const Table& distance) {
    for (;;) {
        in.refill();
        if (in.bad()) return false;
        const std::uint32_t e = literal.entries[in.peek(literal.bits)];
        const Kind k = kind_of(e);
        if (k == kNone) return false;
        in.drop(bits_of(e));
        if (k == kEnd) return true;
        if (k == kLength) {
            const std::uint32_t d = distance.entries[in.peek(distance.bits)];
            if (kind_of(d) != kDistance) return false;
            in.drop(bits_of(d));
        }
    }
}

// Reads a dynamic block's code lengths and builds its two tables.
bool read_dynamic(Bits& in, Table& literal, Table& distance, Table& lengths_code) {
    in.refill();
    const unsigned hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
    if (hlit > 286 || hdist > 30) return false;
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t cl[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        in.refill();
        cl[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    }
    if (in.bad() || !lengths_code.build(cl, 19, Alphabet::CodeLength)) return false;
    std::uint8_t lens[286 + 30];
    const unsigned total = hlit + hdist;
    unsigned i = 0;
    while (i < total) {
        in.refill();
        if (in.bad()) return false;
        const std::uint32_t e = lengths_code.entries[in.peek(lengths_code.bits)];
        if (kind_of(e) != kCodeLength) return false;
        in.drop(bits_of(e));
        const unsigned sym = symbol_of(e);
        if (sym < 16) {
            lens[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) return false;
            value = lens[i - 1];
            repeat = 3 + in.take(2);
        } else if (sym == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total) return false;
        std::memset(lens + i, value, repeat);
        i += repeat;
    }
    if (in.bad() || lens[256] == 0) return false;
    return literal.build(lens, hlit, Alphabet::LiteralLength) && distance.build(lens + hlit, hdist, Alphabet::Distance);
}

}  // namespace

std::optional<DeflateBounds> walk_deflate(std::span<const std::uint8_t> stream) {
    static const FixedTables fixed;
    Table literal, distance, lengths_code;
    Bits in(stream);
    const std::size_t n = stream.size();
    for (;;) {
        in.refill();
        if (in.bad()) return std::nullopt;
        const std::size_t header = in.taken();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            // Stored: LEN and its complement from the next byte boundary, then LEN bytes.
            const std::size_t at = (in.taken() + 7) / 8;
            if (at + 4 > n) return std::nullopt;
            const unsigned len = stream[at] | unsigned{stream[at + 1]} << 8;
            const unsigned nlen = stream[at + 2] | unsigned{stream[at + 3]} << 8;
            if ((len ^ nlen) != 0xffff || at + 4 + len > n) return std::nullopt;
            in.seek(at + 4 + len);
        } else if (type == 1) {
            if (!walk_codes(in, fixed.literal, fixed.distance)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic(in, literal, distance, lengths_code) || !walk_codes(in, literal, distance))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.bad()) return std::nullopt;
        if (final) {
            const std::size_t end = in.taken();
            if ((end + 7) / 8 != n) return std::nullopt;
            return DeflateBounds{header, end};
        }
    }
}

bool continue_deflate(std::vector<std::uint8_t>& stream) {
    const auto b = walk_deflate(stream);
    if (!b) return false;
    stream[b->final_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (b->final_header_bit % 8)));
    // Three zero bits (not final, stored) and the padding up to the byte boundary, then an
    // empty stored block's LEN and NLEN.
    const std::size_t e = b->end_bit;
    stream.resize((e + 3 + 7) / 8, 0);
    if (e % 8) stream[e / 8] &= static_cast<std::uint8_t>((1u << (e % 8)) - 1);
    const std::uint8_t tail[4] = {0, 0, 0xff, 0xff};
    stream.insert(stream.end(), tail, tail + 4);
    return true;
}

}  // namespace kestravon::codec
