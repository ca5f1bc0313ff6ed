// Deflate64 decoding.
//
// Output goes into a linear buffer that keeps the last 64 KiB as history in front of the
// bytes being produced; when it is full and delivered, the history slides to the front.
// Huffman codes decode through a two-level table (10 or 8 primary bits).
#include "codec/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace kestravon::codec {
namespace {

// The longest distance, 49153 + 16383 = 65536, is exactly this size. Shrinking the history would
// let a valid match after a slide reach bytes that were no longer kept.
constexpr std::size_t kHistory = 1 << 16;
constexpr std::size_t kChunk = 1 << 18;
constexpr std::size_t kInput = 1 << 16;

// Codes run up to 15 bits, so a literal/length code leaves at most 5 bits for its sub-table and a
// distance code at most 7. The sizes of lit_ and dist_ depend on these two numbers.
constexpr unsigned kLitBits = 10;
constexpr unsigned kDistBits = 8;

// Table entries: symbol << 16 | kind << 8 | bit length. A link's symbol is the offset of
// its sub-table and its length the sub-table's index width.
constexpr std::uint32_t kLeaf = 0, kLink = 1, kBad = 2;
// For example, symbol 65 with an 8-bit code gives 65 << 16 | 0 << 8 | 8 = 0x410008. Sub-table
// offsets have to fit in the upper 16 bits, which the largest table, with 10240 entries, allows.
constexpr std::uint32_t entry(std::uint32_t sym, std::uint32_t kind, std::uint32_t len) {
    return sym << 16 | kind << 8 | len;
}

// Indexed by symbol - 257. Symbol 266 is index 9, base 13 with one extra bit, so 13 or 14. The
// last entry starts again at 3 and takes 16 extra bits, which gives lengths from 3 to 65538.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

IoError damaged(const char* what) { return IoError::msg(std::string("Deflate64 data is damaged: ") + what); }

// Builds a decoding table for `lengths`; false when the code is over-subscribed.
// Unused bit patterns of an incomplete code decode as errors.
template <std::size_t N>
bool build_table(const std::uint8_t* lengths, unsigned count, unsigned primary, std::array<std::uint32_t, N>& table) {
    // Lengths must be at most 15, since they index this array directly. Both sources keep to that:
    // the fixed lengths end at 9, and the dynamic ones are symbols below 16.
    unsigned bl_count[16] = {};
    for (unsigned i = 0; i < count; ++i) bl_count[lengths[i]]++;
    // Zero means the symbol is unused. Counting those would shift the first code of each length
    // computed below.
    bl_count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len < 16; ++len) {
        // `left` is the number of codes still free at this length. Three codes of length 1 give 2
        // - 3 = -1, so the set is rejected. A positive rest at the end is accepted as an
        // incomplete code.
        left = (left << 1) - static_cast<int>(bl_count[len]);
        if (left < 0) return false;
    }
    unsigned next[16];
    unsigned code = 0;
    for (unsigned len = 1; len < 16; ++len) {
        // First code of each length, in canonical order. With the fixed lengths (24 of 7 bits, 152
        // of 8, 112 of 9), the 7-bit codes start at 0, the 8-bit ones at (0 + 24) * 2 = 48 and the
        // 9-bit ones at (48 + 152) * 2 = 400.
        code = (code + bl_count[len - 1]) << 1;
        next[len] = code;
    }
    const std::uint32_t psize = 1u << primary;
    std::fill(table.begin(), table.begin() + psize, entry(0, kBad, 0));
    // Reversed codes, since Deflate sends Huffman codes most significant bit first.
    std::uint16_t rev[320];
    // For each primary pattern, the most bits that a code starting with it still needs; 0 means no
    // sub-table. Sized for the widest primary index in use, 10 bits.
    std::uint8_t sub_bits[1 << kLitBits] = {};
    for (unsigned sym = 0; sym < count; ++sym) {
        unsigned len = lengths[sym];
        if (!len) continue;
        unsigned c = next[len]++, r = 0;
        // Mirrors the code so that its first transmitted bit is bit 0, as in the bit buffer: 110
        // (6) becomes 011 (3).
        for (unsigned k = 0; k < len; ++k) r |= ((c >> k) & 1u) << (len - 1 - k);
        rev[sym] = static_cast<std::uint16_t>(r);
        if (len <= primary) {
            // The bits after a short code can be anything, so its entry repeats at every index
            // that ends in it. A 3-bit code in a 10-bit table fills 128 slots, 8 apart.
            for (std::uint32_t i = r; i < psize; i += 1u << len) table[i] = entry(sym, kLeaf, len);
        } else {
            unsigned p = r & (psize - 1);
            sub_bits[p] = std::max<std::uint8_t>(sub_bits[p], static_cast<std::uint8_t>(len - primary));
        }
    }
    std::uint32_t off = psize;
    for (std::uint32_t p = 0; p < psize; ++p) {
        if (!sub_bits[p]) continue;
        std::uint32_t size = 1u << sub_bits[p];
        // Sub-tables are packed behind the primary part; this check keeps the fills below inside
        // the array.
        if (off + size > N) return false;
        std::fill(table.begin() + off, table.begin() + off + size, entry(0, kBad, 0));
        table[p] = entry(off, kLink, sub_bits[p]);
        off += size;
    }
    for (unsigned sym = 0; sym < count; ++sym) {
        unsigned len = lengths[sym];
        // Also skips unused symbols, whose length is 0 and whose rev[] entry was never set.
        if (len <= primary) continue;
        std::uint32_t link = table[rev[sym] & (psize - 1)];
        std::uint32_t base = link >> 16, bits = link & 0xFF;
        // Repeats the entry over the sub-table bits the code does not use. With 10 primary bits
        // and a 5-bit sub-table, a 12-bit code has 2 bits left and fills 8 slots, 4 apart.
        for (std::uint32_t i = rev[sym] >> primary; i < (1u << bits); i += 1u << (len - primary))
            table[base + i] = entry(sym, kLeaf, len - primary);
    }
    return true;
}

// read() hands out the bytes between rpos_ and wpos_, and calls inflate() only once they are used
// up. inflate() runs a state machine over the blocks and stops when out_ is full or the stream
// ends, so a block or match may be cut anywhere and must resume from the fields alone.
class Deflate64Decoder final : public io::Reader {
public:
    explicit Deflate64Decoder(std::unique_ptr<io::Reader> in)
        : in_(std::move(in)), inbuf_(kInput), out_(kHistory + kChunk) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // The first error is final: each later call repeats it, and output that the failing
        // inflate() call had already produced is not delivered.
        if (failed_) return io::io_fail(*failed_);
        while (out.size() > 0) {
            if (rpos_ < wpos_) {
                std::size_t n = std::min(out.size(), wpos_ - rpos_);
                std::memcpy(out.data(), out_.data() + rpos_, n);
                rpos_ += n;
                return n;
            }
            // Checked after the buffered bytes, so the output of the last inflate() call is
            // delivered before the end is reported.
            if (done_) return 0;
            // Everything is delivered here, so only the history matters. The first fill has the
            // whole 320 KiB to itself; after a slide, each fill produces 256 KiB behind the 64 KiB
            // kept.
            if (wpos_ == out_.size()) {
                std::memmove(out_.data(), out_.data() + wpos_ - kHistory, kHistory);
                rpos_ = wpos_ = kHistory;
            }
            auto r = inflate();
            if (!r) {
                failed_ = r.error();
                return io::io_fail(*failed_);
            }
        }
        return 0;
    }

private:
    enum class State { Header, Stored, Codes, Done };

    // Replaces the used-up input buffer with the next read; an empty read marks the end.
    io::IoResult<void> read_input() {
        auto n = in_->read(inbuf_);
        if (!n) return tl::unexpected(n.error());
        // Overwrites the buffer from the start, so callers must have reached ipos_ == iend_ first.
        ipos_ = 0;
        iend_ = *n;
        if (iend_ == 0) in_eof_ = true;
        return {};
    }

    // Tops the bit buffer up to at least 56 bits; past the end of the input it adds zero
    // bits and counts them, so reading them is caught by `overrun`.
    io::IoResult<void> refill() {
        while (bits_ < 56) {
            if (ipos_ == iend_) {
                if (!in_eof_) {
                    if (auto r = read_input(); !r) return r;
                    continue;
                }
                pad_ += 8;
                bits_ += 8;
                continue;
            }
            // Fast path: loads eight bytes at once but counts only the whole ones that fit. With
            // bits_ = 20 it advances (63 - 20) >> 3 = 5 bytes, and 20 | 56 = 60 bits are valid.
            if (iend_ - ipos_ >= 8 && pad_ == 0) {
                std::uint64_t v;
                std::memcpy(&v, inbuf_.data() + ipos_, 8);
                if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
                // Bits above bits_ may already hold the start of the next unconsumed byte. ORing
                // that byte in again at the same position yields the same bits, so the overlap
                // does no harm.
                bitbuf_ |= v << bits_;
                ipos_ += (63 - bits_) >> 3;
                bits_ |= 56;
                continue;
            }
            bitbuf_ |= std::uint64_t(inbuf_[ipos_++]) << bits_;
            bits_ += 8;
        }
        return {};
    }
    // Padding sits above the real bits and is used last, while pad_ never shrinks. With pad_ = 16
    // and bits_ = 12, four padding bits have been consumed, so the input was too short.
    bool overrun() const { return pad_ > bits_; }
    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t(1) << n) - 1)); }
    void drop(unsigned n) {
        bitbuf_ >>= n;
        bits_ -= n;
    }
    std::uint32_t take(unsigned n) {
        std::uint32_t v = peek(n);
        drop(n);
        return v;
    }

    // Decodes one symbol; needs at least 15 bits in the buffer. Returns -1 for a bad code.
    template <std::size_t N>
    int decode_sym(const std::array<std::uint32_t, N>& t, unsigned primary) {
        // Peeking may look past the end of the code; only its real length is dropped, and nothing
        // is dropped for a bad code.
        std::uint32_t e = t[peek(primary)];
        if (((e >> 8) & 0xFF) == kLink) {
            std::uint32_t base = e >> 16, sb = e & 0xFF;
            std::uint32_t e2 = t[base + ((bitbuf_ >> primary) & ((1u << sb) - 1))];
            if (((e2 >> 8) & 0xFF) != kLeaf) return -1;
            drop(primary + (e2 & 0xFF));
            return static_cast<int>(e2 >> 16);
        }
        if (((e >> 8) & 0xFF) != kLeaf) return -1;
        drop(e & 0xFF);
        return static_cast<int>(e >> 16);
    }

    io::IoResult<void> read_header() {
        if (auto r = refill(); !r) return r;
        final_ = take(1) != 0;
        unsigned type = take(2);
        if (type == 0) {
            // Input enters in whole bytes, so bits_ & 7 is what remains of the current byte. With
            // 53 bits held, 5 are dropped and 48 stay.
            drop(bits_ & 7);
            if (auto r = refill(); !r) return r;
            std::uint32_t len = take(16), nlen = take(16);
            // Tested before the complement, so a cut header reports the early end rather than
            // damage.
            if (overrun()) return io::io_fail(IoError::unexpected_eof());
            if ((len ^ 0xFFFF) != nlen) return io::io_fail(damaged("stored block length mismatch"));
            stored_left_ = len;
            state_ = State::Stored;
            return {};
        }
        if (type == 1) {
            std::uint8_t lens[288 + 32];
            std::fill(lens, lens + 144, 8);
            std::fill(lens + 144, lens + 256, 9);
            std::fill(lens + 256, lens + 280, 7);
            std::fill(lens + 280, lens + 288, 8);
            std::fill(lens + 288, lens + 320, 5);
            // The result can be ignored: the fixed lengths form complete codes, and their longest,
            // 9 bits, fits the primary table.
            build_table(lens, 288, kLitBits, lit_);
            build_table(lens + 288, 32, kDistBits, dist_);
            state_ = State::Codes;
            return {};
        }
        if (type == 3) return io::io_fail(damaged("invalid block type"));
        // All 32 distance codes are allowed, as codes 30 and 31 carry the far distances of the 64
        // KiB window.
        unsigned hlit = take(5) + 257, hdist = take(5) + 1, hclen = take(4) + 4;
        if (hlit > 286) return io::io_fail(damaged("too many length codes"));
        std::uint8_t cl[19] = {};
        for (unsigned i = 0; i < hclen; ++i) {
            // Needed inside the loop: 19 lengths of 3 bits take 57 bits, more than one refill
            // guarantees.
            if (auto r = refill(); !r) return r;
            cl[kClOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        // Code-length codes have at most 7 bits, the primary width, so no sub-tables arise.
        std::array<std::uint32_t, 128 + 19 * 8> cl_table;
        if (!build_table(cl, 19, 7, cl_table)) return io::io_fail(damaged("invalid code-length code"));
        std::uint8_t lens[288 + 32] = {};
        // Literal/length and distance lengths form one sequence, so a repeat may run from the
        // first set into the second; they are split only afterwards.
        unsigned n = 0, total = hlit + hdist;
        while (n < total) {
            if (auto r = refill(); !r) return r;
            int sym = decode_sym(cl_table, 7);
            if (sym < 0) return io::io_fail(damaged("invalid code length"));
            if (sym < 16) {
                lens[n++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            unsigned rep;
            std::uint8_t val = 0;
            if (sym == 16) {
                if (n == 0) return io::io_fail(damaged("repeat with no previous length"));
                val = lens[n - 1];
                rep = 3 + take(2);
            } else if (sym == 17) {
                rep = 3 + take(3);
            } else {
                rep = 11 + take(7);
            }
            if (n + rep > total) return io::io_fail(damaged("code lengths overflow"));
            std::fill(lens + n, lens + n + rep, val);
            n += rep;
        }
        if (overrun()) return io::io_fail(IoError::unexpected_eof());
        // Moves the distance lengths to a fixed offset of 288 and leaves the symbols not sent at
        // length 0.
        std::uint8_t all[288 + 32] = {};
        std::memcpy(all, lens, hlit);
        std::memcpy(all + 288, lens + hlit, hdist);
        if (all[256] == 0) return io::io_fail(damaged("no end-of-block code"));
        // A distance set with only zero lengths passes and yields a table of bad entries, so a
        // block of pure literals still decodes.
        if (!build_table(all, 288, kLitBits, lit_) || !build_table(all + 288, 32, kDistBits, dist_))
            return io::io_fail(damaged("invalid Huffman code"));
        state_ = State::Codes;
        return {};
    }

    // Copies a pending match as far as the buffer allows.
    void copy_match() {
        // A match can be longer than the room left. The rest stays in match_len_ with the same
        // distance, which still holds after the slide because history and write position move
        // together.
        std::size_t n = std::min<std::size_t>(match_len_, out_.size() - wpos_);
        std::uint8_t* d = out_.data() + wpos_;
        const std::uint8_t* s = d - match_dist_;
        // Without overlap, one memcpy does. From distance 8 on, each 8-byte step reads only bytes
        // already written. Below that the copy must go byte by byte, as the match repeats its own
        // output: distance 3 and length 8 turn abc into abcabcab.
        if (match_dist_ >= n) {
            std::memcpy(d, s, n);
        } else if (match_dist_ >= 8) {
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) std::memcpy(d + i, s + i, 8);
            for (; i < n; ++i) d[i] = s[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        }
        wpos_ += n;
        total_ += n;
        match_len_ -= static_cast<std::uint32_t>(n);
    }

    // Produces output until the buffer is full or the stream ends.
    io::IoResult<void> inflate() {
        const std::size_t cap = out_.size();
        while (wpos_ < cap) {
            // Finishes a match cut by the end of the previous fill before decoding anything new.
            if (match_len_) {
                copy_match();
                continue;
            }
            switch (state_) {
            case State::Done:
                done_ = true;
                return {};
            case State::Header:
                if (auto r = read_header(); !r) return r;
                break;
            case State::Stored: {
                // Drain whole bytes still held in the bit buffer, then read straight from the input.
                while (stored_left_ && bits_ >= 8 && wpos_ < cap) {
                    // Both counts are multiples of 8 here, so this means that only padding is
                    // left.
                    if (pad_ >= bits_) return io::io_fail(IoError::unexpected_eof());
                    out_[wpos_++] = static_cast<std::uint8_t>(take(8));
                    ++total_;
                    --stored_left_;
                }
                // The bit buffer may still hold look-ahead bits of the next input byte.
                if (stored_left_) bitbuf_ = 0;
                while (stored_left_ && wpos_ < cap) {
                    if (ipos_ == iend_) {
                        if (in_eof_) return io::io_fail(IoError::unexpected_eof());
                        if (auto r = read_input(); !r) return tl::unexpected(r.error());
                        continue;
                    }
                    // Limited by the block, the output room and the input at hand; the loop goes
                    // on after a short read.
                    std::size_t k = std::min({std::size_t(stored_left_), cap - wpos_, iend_ - ipos_});
                    std::memcpy(out_.data() + wpos_, inbuf_.data() + ipos_, k);
                    ipos_ += k;
                    wpos_ += k;
                    total_ += k;
                    stored_left_ -= static_cast<std::uint32_t>(k);
                }
                // An empty stored block comes straight here without producing output.
                if (!stored_left_) state_ = final_ ? State::Done : State::Header;
                break;
            }
            case State::Codes:
                if (auto r = decode_codes(cap); !r) return r;
                break;
            }
        }
        return {};
    }

    io::IoResult<void> decode_codes(std::size_t cap) {
        std::uint8_t* out = out_.data();
        while (wpos_ < cap) {
            // 48 bits cover a 15-bit code and 16 extra bits, with 17 left over. The distance needs
            // up to 15 + 14 = 29, hence the second refill below 32.
            if (bits_ < 48)
                if (auto r = refill(); !r) return r;
            int sym = decode_sym(lit_, kLitBits);
            if (sym < 0) return io::io_fail(damaged("invalid literal/length code"));
            if (sym < 256) {
                out[wpos_++] = static_cast<std::uint8_t>(sym);
                ++total_;
                // A second literal usually fits in the bits already held.
                if (bits_ >= 15 && wpos_ < cap) {
                    std::uint32_t e = lit_[peek(kLitBits)];
                    // Only a literal that fits the primary table is taken here. Any other entry is
                    // left in the bit buffer for the next round to decode in full.
                    if (((e >> 8) & 0xFF) == kLeaf && (e >> 16) < 256) {
                        drop(e & 0xFF);
                        out[wpos_++] = static_cast<std::uint8_t>(e >> 16);
                        ++total_;
                    }
                }
                if (overrun()) return io::io_fail(IoError::unexpected_eof());
                continue;
            }
            if (sym == 256) {
                if (overrun()) return io::io_fail(IoError::unexpected_eof());
                state_ = final_ ? State::Done : State::Header;
                return {};
            }
            unsigned li = static_cast<unsigned>(sym - 257);
            // The fixed code can produce symbols 286 and 287, which have no entry in the length
            // tables.
            if (li >= 29) return io::io_fail(damaged("invalid length code"));
            std::uint32_t len = kLenBase[li] + take(kLenExtra[li]);
            if (bits_ < 32)
                if (auto r = refill(); !r) return r;
            int ds = decode_sym(dist_, kDistBits);
            if (ds < 0) return io::io_fail(damaged("invalid distance code"));
            std::uint32_t dist = kDistBase[ds] + take(kDistExtra[ds]);
            if (overrun()) return io::io_fail(IoError::unexpected_eof());
            // total_ counts from the start of the stream, not of the block, since matches may
            // reach into earlier blocks. Without this test an early match would read in front of
            // the buffer.
            if (dist > total_) return io::io_fail(damaged("distance too far back"));
            match_len_ = len;
            match_dist_ = dist;
            copy_match();
        }
        return {};
    }

    std::unique_ptr<io::Reader> in_;
    std::vector<std::uint8_t> inbuf_;
    std::size_t ipos_ = 0, iend_ = 0;
    bool in_eof_ = false;
    std::uint64_t bitbuf_ = 0;
    unsigned bits_ = 0;
    // Zero bits added after the end of the input, in steps of 8.
    unsigned pad_ = 0;

    std::vector<std::uint8_t> out_;
    std::size_t rpos_ = 0, wpos_ = 0;
    std::uint64_t total_ = 0;

    State state_ = State::Header;
    bool final_ = false, done_ = false;
    std::uint32_t stored_left_ = 0;
    std::uint32_t match_len_ = 0, match_dist_ = 0;
    // Each symbol opens at most one sub-table, so 32 entries for each of 288 symbols, and 128 for
    // each of 32 distances, cover the worst case.
    std::array<std::uint32_t, (1 << kLitBits) + 288 * 32> lit_{};
    std::array<std::uint32_t, (1 << kDistBits) + 32 * 128> dist_{};
    std::optional<IoError> failed_;
};

}  // namespace

// Takes ownership of `in` and reads nothing from it until the first read() with a non-empty
// buffer.
std::unique_ptr<io::Reader> deflate64_decoder(std::unique_ptr<io::Reader> in) {
    return std::make_unique<Deflate64Decoder>(std::move(in));
}

}  // namespace kestravon::codec
