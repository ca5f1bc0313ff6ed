// LZMA and LZMA2 decoding of our own (see lzma_dec.hpp).
#include "codec/lzma_dec.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <sys/mman.h>

#include "codec/huge_pages.hpp"

namespace kestravon::codec::lzmadec {

namespace {

// The range coder takes in another byte whenever range falls below 2^24, so at least 13 bits
// remain once it is shifted right by the 11 probability bits.
constexpr std::uint32_t kTop = 1u << 24;
// Probabilities are 11-bit numbers out of 2048 that give the chance of a 0 bit; 1024 is even odds,
// the value reset_state() writes.
constexpr std::uint16_t kHalf = 1024;
// More than the bytes one symbol can read (one per bit, 48 bits at most, and the final
// normalization): input that holds this many bytes past a symbol's start holds the symbol.
constexpr std::size_t kMargin = 64;
// Window bytes past the dictionary: a match copy may write up to 15 bytes past its end,
// where only bytes further back than any distance lie.
constexpr std::size_t kWindowExtra = 4096;
// Writable bytes kept after the window's end. The block copies in copy_match() overrun by up to 15
// bytes, so near the end of the window they would otherwise drop to the byte loop.
constexpr std::size_t kPhysSlack = 64;

// Probabilities of a match length: low gives 0 to 7, mid 8 to 15 and high 16 to 271, with 2 added
// later by run(). The low and mid trees exist once for each of 16 position states, eight entries
// apiece.
struct LenProbs {
    std::uint16_t choice, choice2;
    std::uint16_t low[16 * 8];
    std::uint16_t mid[16 * 8];
    std::uint16_t high[256];
};

// The layout matters in two ways. reset_state() fills the struct as one flat array of 16-bit
// values, so members must stay of that type, with lit last. KV_TREE also loads a pair of children
// on a tree's final bit, which lies past that tree and is dropped; the members that follow keep
// the load inside the struct.
struct Probs {
    std::uint16_t is_match[12 * 16];
    std::uint16_t is_rep[12], is_rep0[12], is_rep1[12], is_rep2[12];
    std::uint16_t is_rep0_long[12 * 16];
    // One 64-entry tree for each length class: lengths 2, 3, 4, and 5 or more.
    std::uint16_t slot[4 * 64];
    // Trees for the low bits of slots 4 to 13, packed together. The highest entry used is 114:
    // slot 13 starts at 96 - 13 = 83 and its tree index goes up to 31.
    std::uint16_t spec[116];
    std::uint16_t align[16];
    LenProbs len, rep_len;
    // 0x300 entries for each literal context, with room for 16 contexts. That is why lc + lp may
    // not exceed 4.
    std::uint16_t lit[0x300 << 4];
};

// The window: `cap` bytes that wrap (a multiple of 16 while it may wrap), `pos` the next one
// to write, `full` once it wrapped; distances reach back at most `dict` bytes.
struct Window {
    std::uint8_t* buf = nullptr;
    // pos may rest at cap between steps. The wrap to 0 is done when another byte has to be
    // written, not when the end is reached.
    std::size_t cap = 0, pos = 0, dict = 0;
    std::size_t phys = 0;  // bytes that may be written from buf (cap plus slack)
    bool full = false;
};

// ok means a limit was reached, in output or in input; marker means the end marker was decoded;
// damaged means a match reached further back than the window holds.
enum class Run { ok, marker, damaged };

// Both halves are loaded before either is stored, and the fixed-size memcpy calls allow unaligned
// pointers.
inline void copy16(std::uint8_t* d, const std::uint8_t* s) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
}
inline void copy8(std::uint8_t* d, const std::uint8_t* s) {
    std::uint64_t a;
    std::memcpy(&a, s, 8);
    std::memcpy(d, &a, 8);
}

// Copies `len` bytes from `dist` (1-based) back to the window's position.
inline void copy_match(Window& w, std::size_t dist, std::size_t len) {
    std::uint8_t* const buf = w.buf;
    const std::size_t pos = w.pos;
    // A distance larger than pos reaches into the part written before the wrap: with pos 10, dist
    // 30 and cap 8192 the source is 8172.
    std::size_t src = pos >= dist ? pos - dist : pos + w.cap - dist;
    w.pos = pos + len;
    // The block copies need a source that doesn't cross the end of the window and 16 writable
    // bytes past the match. Otherwise the byte loop below does the work.
    if (src + len <= w.cap && pos + len + 16 <= w.phys) {
        std::uint8_t* d = buf + pos;
        const std::uint8_t* s = buf + src;
        std::uint8_t* const end = d + len;
        // With 16 bytes or more between source and destination, each block reads bytes that are
        // already written, even when the match overlaps itself.
        if (dist >= 16) {
            do {
                copy16(d, s);
                d += 16;
                s += 16;
            } while (d < end);
        } else if (dist >= 8) {
            // At distances 8 to 15 a 16-byte load would pick up bytes this match has yet to write,
            // so the copy goes 8 at a time.
            do {
                copy8(d, s);
                d += 8;
                s += 8;
            } while (d < end);
        } else if (dist == 1) {
            std::memset(d, *s, len);
        } else {
            // A short period: the first period repeated into a word, then whole words.
            std::uint8_t pat[16];
            for (std::size_t i = 0; i < 16; ++i) pat[i] = s[i % dist];
            // The largest multiple of dist up to 16, so that each store begins at the same phase
            // of the period. For dist 3 it is 15: 16 bytes are written, the pointer moves 15, and
            // the next store overwrites the last byte with the same value.
            const std::size_t step = 16 - 16 % dist;
            for (;;) {
                std::memcpy(d, pat, 16);
                // Stops once the 16 bytes just stored cover the end, which bounds the overrun to
                // 15 bytes.
                if (d + 16 >= end) break;
                d += step;
            }
        }
        return;
    }
    // Only the source wraps here. The destination can't, because callers cut len at a limit no
    // higher than cap. Going byte by byte also repeats short periods correctly.
    for (std::size_t i = 0; i < len; ++i) {
        buf[pos + i] = buf[src];
        if (++src == w.cap) src = 0;
    }
}

// The state after a literal, indexed by the state before it. States below 7 mean that the last
// symbol was a literal. After a plain match the path is 7, 4, 1, 0, so three literals bring the
// state back to 0.
const std::uint8_t kLitNext[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

}  // namespace

// One LZMA coder's state between calls.
struct Core {
    Probs pr;
    std::uint32_t range = 0, code = 0;
    // Distances are kept 0-based: rep0 == 0 means one byte back. copy_match() wants them 1-based,
    // hence the + 1 at its calls.
    std::uint32_t state = 0, rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    // Set when a match runs past the output limit; the next run() copies the rest before it
    // decodes anything. Callers also read it to reject a match that crosses the end of a chunk or
    // of the known size.
    std::uint32_t rem = 0;  // bytes of a match still to copy (from rep0)
    unsigned lc = 3, lp = 0, pb = 2;
    // Lets step1() drop the output of a symbol that turned out to need bytes past the end of the
    // input.
    std::size_t mark = 0;   // the window position before the last symbol decoded

    // Requires lc + lp <= 4 and pb <= 4, the sizes of the tables in Probs. Call it before
    // reset_state(), which uses lc + lp to decide how many literal probabilities to fill.
    void set_props(unsigned lc_, unsigned lp_, unsigned pb_) {
        lc = lc_;
        lp = lp_;
        pb = pb_;
    }
    void reset_state() {
        std::uint16_t* p = reinterpret_cast<std::uint16_t*>(&pr);
        // Only the literal contexts in use are filled: with lc 3 and lp 0 that is 0x300 << 3 =
        // 6144 entries instead of 12288.
        const std::size_t n = offsetof(Probs, lit) / 2 + (std::size_t(0x300) << (lc + lp));
        std::fill(p, p + n, kHalf);
        state = rep0 = rep1 = rep2 = rep3 = 0;
        rem = 0;
    }
    // Starts the range coder on the five bytes at `ip`: false when the first is not 0.
    bool init_rc(const std::uint8_t*& ip) {
        // The caller must have five readable bytes at `ip`. It is left unmoved on failure.
        if (ip[0] != 0) return false;
        code = (std::uint32_t(ip[1]) << 24) | (std::uint32_t(ip[2]) << 16) | (std::uint32_t(ip[3]) << 8) | ip[4];
        range = 0xFFFFFFFFu;
        ip += 5;
        return true;
    }
    // The normalization after the last symbol; true when the coder then stands at its end.
    bool finish(const std::uint8_t*& ip) {
        // run() normalizes before each bit and not after it, so one byte may still be owed when
        // the last symbol is done. Without this step the input pointer could stop one byte short
        // of the end.
        if (range < kTop) {
            range <<= 8;
            code = (code << 8) | *ip++;
        }
        return code == 0;
    }

    // Decodes symbols while the window position is below `dlimit` and the input pointer at or
    // below `ip_limit` (with kMargin readable bytes past it).
    Run run(Window& w, std::size_t dlimit, const std::uint8_t*& ipr, const std::uint8_t* ip_limit);
};

// The coder macros work on the names rng, code and ip of the function around them. Inside run()
// these are local copies, not the members.
#define KV_NORM()                             \
    do {                                      \
        if (rng < kTop) {                     \
            rng <<= 8;                        \
            code = (code << 8) | *ip++;       \
        }                                     \
    } while (0)

// A bit of a tree: no branch on its value. Masks rather than conditionals, so the compiler
// keeps it free of jumps.
#define KV_TREE_BIT(probs, sym)                                                          \
    do {                                                                                 \
        KV_NORM();                                                                       \
        std::uint16_t* const pp_ = &(probs)[sym];                                        \
        const std::uint32_t pv_ = *pp_;                                                  \
        const std::uint32_t bound_ = (rng >> 11) * pv_;                                  \
        const std::uint32_t m_ = 0u - static_cast<std::uint32_t>(code >= bound_);        \
        const std::uint32_t r1_ = rng - bound_;                                          \
        rng = bound_ ^ ((bound_ ^ r1_) & m_);                                            \
        code -= bound_ & m_;                                                             \
        const std::uint32_t a_ = pv_ - (pv_ >> 5), b_ = pv_ + ((2048 - pv_) >> 5);       \
        *pp_ = static_cast<std::uint16_t>(b_ ^ ((a_ ^ b_) & m_));                        \
        sym = (sym << 1) + (m_ & 1);                                                     \
    } while (0)

// The same along a whole tree of `n` bits, each bit's two children loaded as one word
// while the bit is decoded: the next probability is then a shift away instead of a load.
#define KV_TREE(probs, sym, n)                                                           \
    do {                                                                                 \
        std::uint16_t* const tt_ = (probs);                                               \
        std::uint32_t pv_ = tt_[sym];                                                     \
        for (int i_ = 0; i_ < (n); ++i_) {                                               \
            std::uint32_t pair_;                                                         \
            std::memcpy(&pair_, tt_ + 2 * (sym), 4);                                      \
            KV_NORM();                                                                   \
            const std::uint32_t bound_ = (rng >> 11) * pv_;                              \
            const std::uint32_t m_ = 0u - static_cast<std::uint32_t>(code >= bound_);    \
            const std::uint32_t r1_ = rng - bound_;                                      \
            rng = bound_ ^ ((bound_ ^ r1_) & m_);                                        \
            code -= bound_ & m_;                                                         \
            const std::uint32_t a_ = pv_ - (pv_ >> 5), b_ = pv_ + ((2048 - pv_) >> 5);   \
            tt_[sym] = static_cast<std::uint16_t>(b_ ^ ((a_ ^ b_) & m_));                 \
            sym = (sym << 1) + (m_ & 1);                                                 \
            pv_ = (pair_ >> (m_ & 16)) & 0xFFFF;                                         \
        }                                                                                \
    } while (0)

// Branching on a bit: `p` its probability; IF_0 then UPD_0 or UPD_1.
#define KV_IF0(p)                                    \
    KV_NORM();                                       \
    bound = (rng >> 11) * *(p);                      \
    if (code < bound)
// Moves the probability 1/32 of the way toward 2048: 1024 becomes 1024 + 32 = 1056. KV_IF0 must
// have set bound just before.
#define KV_UPD0(p)                                   \
    do {                                             \
        rng = bound;                                 \
        *(p) = static_cast<std::uint16_t>(*(p) + ((2048 - *(p)) >> 5)); \
    } while (0)
// The counterpart for a 1 bit: 1024 becomes 1024 - 32 = 992. The shift rounds down, so a value
// below 32 stays where it is and the probability can't reach 0.
#define KV_UPD1(p)                                   \
    do {                                             \
        rng -= bound;                                \
        code -= bound;                               \
        *(p) = static_cast<std::uint16_t>(*(p) - (*(p) >> 5)); \
    } while (0)

// Keeps the coder state in locals for the whole loop and stores it back on the one way out, so
// marker and damaged leave through break and not through return. Limits are tested between symbols
// only: a symbol that has begun is finished, which is why the input needs kMargin readable bytes
// past ip_limit.
Run Core::run(Window& w, std::size_t dlimit, const std::uint8_t*& ipr, const std::uint8_t* ip_limit) {
    std::uint8_t* const buf = w.buf;
    const std::size_t cap = w.cap, dict = w.dict;
    const bool full = w.full;
    std::uint32_t rng = range, code_ = code;
    const std::uint8_t* ip = ipr;
    std::uint32_t st = state, r0 = rep0, r1 = rep1, r2 = rep2, r3 = rep3;
    const std::size_t pb_mask = (std::size_t(1) << pb) - 1, lp_mask = (std::size_t(1) << lp) - 1;
    const unsigned lc_ = lc, lc_shift = 8 - lc;
    std::uint32_t bound;
    Run result = Run::ok;
    std::size_t m = w.pos;
// The macros say code; from here to the #undef that name means the local copy and not the member.
#define code code_
    // The rest of a match cut by the previous limit. If it fills the output again, pos equals
    // dlimit and the loop below doesn't start.
    if (rem) {
        std::size_t n = std::min<std::size_t>(rem, dlimit - w.pos);
        copy_match(w, std::size_t(r0) + 1, n);
        rem -= static_cast<std::uint32_t>(n);
    }
    std::size_t pos = w.pos;
    while (pos < dlimit && ip <= ip_limit) {
        m = pos;
        // The window position stands in for the output position. The two agree in their low four
        // bits because cap is a multiple of 16 and a dictionary reset restarts the position at 0.
        const std::size_t ps = pos & pb_mask;
        std::uint16_t* p = &pr.is_match[(st << 4) + ps];
        KV_IF0(p) {
            KV_UPD0(p);
            // The byte before position 0 is the last one of a wrapped window, or 0 when nothing
            // has been written yet.
            const unsigned prev = pos ? buf[pos - 1] : (full ? buf[cap - 1] : 0);
            // The context joins the low lp bits of the position with the top lc bits of the
            // previous byte. With lc 3, lp 0 and previous byte 0x41 it is 0x41 >> 5 = 2, so the
            // table starts at 0x600.
            std::uint16_t* const lit = pr.lit + 0x300 * (((pos & lp_mask) << lc_) + (prev >> lc_shift));
            std::uint32_t sym = 1;
            if (st < 7) {
                // sym starts at 1 as the root and ends as 256 plus the byte. The macro takes the
                // child for a 0 bit from the low half of the loaded word, so it relies on
                // little-endian order.
                KV_TREE(lit, sym, 8);
            } else {
                // After a match the byte at distance rep0 is a likely but wrong guess for this
                // literal, so its bits help to choose the probabilities.
                std::size_t src = pos - r0 - 1;
                if (pos < std::size_t(r0) + 1) src += cap;
                // The matched literal: each bit's two possible next probabilities are loaded
                // while the bit is decoded.
                std::uint32_t mb = std::uint32_t(buf[src]) << 1;
                // offs stays 0x100 while the decoded bits equal those of the match byte and
                // becomes 0 at the first difference, after which idx is just sym, the plain tree.
                // For match byte 0x80 the first index is 0x100 + 0x100 + 1 = 0x201.
                std::uint32_t offs = 0x100;
                std::uint32_t idx = offs + (mb & offs) + sym;
                std::uint32_t pv = lit[idx];
                for (int i = 0; i < 8; ++i) {
                    const std::uint32_t mbit = mb & offs;
                    const std::uint32_t mb2 = mb << 1;
                    const std::uint32_t offs0 = offs & ~mbit, offs1 = offs & mbit;
                    const std::uint32_t idx0 = offs0 + (mb2 & offs0) + (sym << 1);
                    const std::uint32_t idx1 = offs1 + (mb2 & offs1) + (sym << 1) + 1;
                    const std::uint32_t p0 = lit[idx0 & 0x3FF], p1 = lit[idx1 & 0x3FF];
                    KV_NORM();
                    const std::uint32_t bound_ = (rng >> 11) * pv;
                    // All ones when the bit is 1 and zero when it is 0. Each x ^ ((x ^ y) & m_)
                    // below picks y or x by it without a jump.
                    const std::uint32_t m_ = 0u - static_cast<std::uint32_t>(code >= bound_);
                    const std::uint32_t r1_ = rng - bound_;
                    rng = bound_ ^ ((bound_ ^ r1_) & m_);
                    code -= bound_ & m_;
                    const std::uint32_t a_ = pv - (pv >> 5), b_ = pv + ((2048 - pv) >> 5);
                    lit[idx] = static_cast<std::uint16_t>(b_ ^ ((a_ ^ b_) & m_));
                    sym = (sym << 1) + (m_ & 1);
                    offs = offs0 ^ ((offs0 ^ offs1) & m_);
                    idx = idx0 ^ ((idx0 ^ idx1) & m_);
                    pv = p0 ^ ((p0 ^ p1) & m_);
                    mb = mb2;
                }
            }
            // The cast drops the leading 1 that marked the root: 0x141 is stored as 0x41.
            buf[pos++] = static_cast<std::uint8_t>(sym);
            st = kLitNext[st];
            continue;
        }
        KV_UPD1(p);
        std::uint32_t len;
        p = &pr.is_rep[st];
        KV_IF0(p) {
            KV_UPD0(p);
            // A plain match gives 7 after a literal and 10 after anything else.
            st = st < 7 ? 7 : 10;
            // The older distances move down before the new one is known; r0 is replaced once its
            // slot has been decoded.
            r3 = r2;
            r2 = r1;
            r1 = r0;
            LenProbs& lpb = pr.len;
// Each tree starts from 1, so its result carries an offset. The low tree ends at 8 to 15 and has 8
// taken off; the mid tree ends at 8 to 15, which is already its range; the high tree ends at 256
// to 511 and has 240 taken off, giving 16 to 271.
#define KV_LEN(lpb)                                              \
    do {                                                         \
        std::uint16_t* c_ = &lpb.choice;                         \
        KV_IF0(c_) {                                             \
            KV_UPD0(c_);                                         \
            std::uint16_t* t_ = lpb.low + (ps << 3);             \
            len = 1;                                             \
            KV_TREE(t_, len, 3);                                 \
            len -= 8;                                            \
        } else {                                                 \
            KV_UPD1(c_);                                         \
            c_ = &lpb.choice2;                                   \
            KV_IF0(c_) {                                         \
                KV_UPD0(c_);                                     \
                std::uint16_t* t_ = lpb.mid + (ps << 3);         \
                len = 1;                                         \
                KV_TREE(t_, len, 3);                             \
            } else {                                             \
                KV_UPD1(c_);                                     \
                std::uint16_t* t_ = lpb.high;                    \
                len = 1;                                         \
                KV_TREE(t_, len, 8);                             \
                len -= 256 - 16;                                 \
            }                                                    \
        }                                                        \
    } while (0)
            KV_LEN(lpb);
            // len is still without its 2 here, so classes 0, 1 and 2 are lengths 2, 3 and 4, and
            // class 3 is all longer ones.
            std::uint16_t* const sp = pr.slot + (std::min<std::uint32_t>(len, 3) << 6);
            std::uint32_t s = 1;
            KV_TREE(sp, s, 6);
            s -= 64;
            // Slots 0 to 3 are the 0-based distance itself, with no further bits.
            if (s < 4) {
                r0 = s;
            } else {
                // The slot gives the top two bits of the distance and nd counts the bits below
                // them. Slot 10 has nd 4 and base 2 << 4 = 32, so it covers 32 to 47.
                const unsigned nd = (s >> 1) - 1;
                std::uint32_t d = (2 | (s & 1)) << nd;
                if (s < 14) {
                    // The trees of the different slots share one array; d - s, with t starting at
                    // 1, keeps them apart. Slot 4 starts at 0 and uses entries 1 to 3. The bits
                    // come lowest first, so bit i is added at place i.
                    std::uint16_t* const q = pr.spec + d - s;
                    std::uint32_t t = 1;
                    for (unsigned i = 0; i < nd; ++i) {
                        KV_TREE_BIT(q, t);
                        d += (t & 1) << i;
                    }
                } else {
                    // From slot 14 on the distance is built from the top: two bits from the slot,
                    // nd - 4 even-odds bits, then four modelled ones. Slot 14 has nd 6, so two
                    // plain bits follow and the range is 128 to 191.
                    d = 2 | (s & 1);
                    for (unsigned i = nd - 4; i; --i) {
                        KV_NORM();
                        rng >>= 1;
                        code -= rng;
                        // The subtraction goes negative when the bit is 0. t is then all ones,
                        // which restores code and makes t + 1 add 0 to d; otherwise t is 0 and a 1
                        // is added.
                        const std::uint32_t t = 0 - (code >> 31);
                        code += rng & t;
                        d = (d << 1) + (t + 1);
                    }
                    std::uint32_t t = 1;
                    KV_TREE(pr.align, t, 4);
                    // t holds the four bits in reverse order
                    const std::uint32_t a = ((t & 1) << 3) | ((t & 2) << 1) | ((t & 4) >> 1) | ((t & 8) >> 3);
                    d = (d << 4) + a;
                    // A distance of all ones is the end marker. It is tested before the reach
                    // check, which would reject it, and nothing is written for it.
                    if (d == 0xFFFFFFFFu) {
                        r0 = d;
                        result = Run::marker;
                        break;
                    }
                }
                r0 = d;
            }
            // Until the window wraps, only the pos bytes written so far can be referenced. With
            // pos 5, r0 may be 0 to 4, and 5 is damaged.
            const std::size_t reach = full ? dict : std::min(pos, dict);
            if (r0 >= reach) {
                result = Run::damaged;
                break;
            }
        } else {
            KV_UPD1(p);
            // An empty window is the one case to check here. The saved distances are either 0,
            // valid as soon as one byte exists, or passed the reach check when they were decoded.
            if (!full && pos == 0) {
                result = Run::damaged;
                break;
            }
            p = &pr.is_rep0[st];
            KV_IF0(p) {
                KV_UPD0(p);
                p = &pr.is_rep0_long[(st << 4) + ps];
                KV_IF0(p) {
                    KV_UPD0(p);
                    // A single byte copied from rep0, with no length coded. It has its own next
                    // states, 9 and 11.
                    st = st < 7 ? 9 : 11;
                    std::size_t src = pos - r0 - 1;
                    if (pos < std::size_t(r0) + 1) src += cap;
                    buf[pos] = buf[src];
                    ++pos;
                    continue;
                }
                KV_UPD1(p);
            } else {
                KV_UPD1(p);
                p = &pr.is_rep1[st];
                KV_IF0(p) {
                    KV_UPD0(p);
                    std::swap(r0, r1);
                } else {
                    KV_UPD1(p);
                    p = &pr.is_rep2[st];
                    KV_IF0(p) {
                        KV_UPD0(p);
                        // The chosen distance moves to the front and those before it shift down:
                        // distances a, b, c, d become c, a, b, d. The branch below does the same
                        // for the fourth and gives d, a, b, c.
                        const std::uint32_t d = r2;
                        r2 = r1;
                        r1 = r0;
                        r0 = d;
                    } else {
                        KV_UPD1(p);
                        const std::uint32_t d = r3;
                        r3 = r2;
                        r2 = r1;
                        r1 = r0;
                        r0 = d;
                    }
                }
            }
            LenProbs& lpb = pr.rep_len;
            KV_LEN(lpb);
            st = st < 7 ? 8 : 11;
        }
        // The shortest match is two bytes, so lengths are 2 to 273.
        len += 2;
        const std::size_t room = dlimit - pos;
        // The match is cut at the output limit and the rest waits in rem: length 20 with 5 bytes
        // of room copies 5 and leaves 15. room is at least 1 because the loop runs only while pos
        // < dlimit.
        if (len > room) {
            rem = static_cast<std::uint32_t>(len - room);
            len = static_cast<std::uint32_t>(room);
        }
        // copy_match() reads and advances the window's own position, so the local one is stored
        // before the call and loaded again after it.
        w.pos = pos;
        copy_match(w, std::size_t(r0) + 1, len);
        pos = w.pos;
    }
#undef code
#undef KV_LEN
    w.pos = pos;
    mark = m;
    range = rng;
    code = code_;
    ipr = ip;
    state = st;
    rep0 = r0;
    rep1 = r1;
    rep2 = r2;
    rep3 = r3;
    return result;
}

// ------------------------------------------------------------------ memory

struct Decoder::State {
    ~State() { release(); }
    Core core;
    std::uint8_t* win = nullptr;  // the window's memory
    std::size_t win_len = 0;      // its usable bytes (slack excluded)
    std::size_t map_len = 0;      // mapped bytes (0: from the heap)
    std::unique_ptr<std::uint8_t[]> in;  // the input buffer

    void release() {
        // map_len tells how the window was obtained and so how it must be given back. With no
        // window held this comes down to free(nullptr), which does nothing.
        if (map_len) ::munmap(win, map_len);
        else std::free(win);
        win = nullptr;
        win_len = map_len = 0;
    }
    // A window of at least `need` bytes (plus slack); one kept is used when no larger than `most`.
    bool window(std::size_t need, std::size_t most) {
        // The upper bound keeps a window made for a stream with a large dictionary from being held
        // through later streams that need far less.
        if (win && win_len >= need && win_len <= std::max(most, need)) return true;
        // The old window goes before the new one is requested, so the two never take memory
        // together. If the request fails, the state is left empty and can be used again.
        release();
        const std::size_t n = need + kPhysSlack;
        if (n < detail::kHugePage) {
            win = static_cast<std::uint8_t*>(std::malloc(n));
            if (!win) return false;
            win_len = need;
            return true;
        }
        const std::size_t len = detail::huge_length(n);
        std::uint8_t* b = len ? detail::map_huge(len) : nullptr;
        if (!b) return false;
        win = b;
        map_len = len;
        // The rounded-up mapping is counted in full, so a later stream with a somewhat larger need
        // can use it too.
        win_len = len - kPhysSlack;
        return true;
    }
};

Decoder::Decoder() : s_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs in order to delete it.
Decoder::~Decoder() = default;

// The limits for plain LZMA are the table sizes in Probs. LZMA2 carries its properties in the
// chunks, and Lzma2Rules::apply() checks them there.
bool decodes(const LzmaChain& chain) {
    if (chain.branch) return false;
    if (chain.lzma2) return true;
    return chain.props.lc + chain.props.lp <= 4 && chain.props.pb <= 4;
}

namespace {

// Rounding to 16 keeps the low position bits steady across a wrap, which run() depends on. 5000
// becomes 5008, and anything below 4096 becomes 4096.
std::size_t round16(std::uint64_t dict) {
    const std::uint64_t d = std::max<std::uint64_t>(dict, 4096);
    return static_cast<std::size_t>((d + 15) & ~std::uint64_t(15));
}

// An LZMA2 chunk header's fields.
struct Chunk {
    unsigned control = 0;
    std::uint32_t unpacked = 0, packed = 0;
    unsigned props = 0;
    std::size_t header = 1;
};

// Parses the header at `p` (with `avail` bytes there): 0 when it needs more, -1 when damaged.
int parse_chunk(const std::uint8_t* p, std::size_t avail, Chunk& c) {
    if (avail < 1) return 0;
    c.control = p[0];
    if (c.control == 0) {
        c.header = 1;
        return 1;
    }
    if (c.control < 0x80) {
        // Of the stored chunks, control 1 resets the dictionary and control 2 keeps it.
        if (c.control > 2) return -1;
        if (avail < 3) return 0;
        c.header = 3;
        // Sizes are stored less one, so two zero bytes mean 1 and two 0xFF bytes mean 65536. A
        // stored chunk can't be empty.
        c.unpacked = ((std::uint32_t(p[1]) << 8) | p[2]) + 1;
        c.packed = c.unpacked;
        return 1;
    }
    // Control bytes from 0xC0 up bring a property byte, which makes the header one longer.
    c.header = c.control >= 0xC0 ? 6 : 5;
    if (avail < c.header) return 0;
    // The low five bits of the control byte are the top bits of the size, so a chunk decodes to at
    // most 2 MiB. Control 0xE1 followed by two zero bytes gives 0x10000 + 1 = 65537.
    c.unpacked = (((c.control & 0x1Fu) << 16) | (std::uint32_t(p[1]) << 8) | p[2]) + 1;
    c.packed = ((std::uint32_t(p[3]) << 8) | p[4]) + 1;
    if (c.header == 6) c.props = p[5];
    return 1;
}

// The LZMA2 rules between chunks: which control bytes may come, the property byte.
struct Lzma2Rules {
    // Both start true, so a stream must open with a dictionary reset, and its first LZMA chunk
    // must bring properties.
    bool need_dict_reset = true, need_props = true;
    // Applies the chunk's resets: false when it is not allowed here; `dict_reset` says
    // whether the window starts again.
    bool apply(const Chunk& c, Core& core, bool& dict_reset) {
        dict_reset = false;
        if (c.control >= 0xE0 || c.control == 1) {
            // After a dictionary reset the next LZMA chunk has to bring properties, and with them
            // a state reset. Without this, distances saved before the reset could point outside
            // the new window.
            need_props = true;
            need_dict_reset = true;
        } else if (need_dict_reset) {
            return false;
        }
        if (c.control >= 0x80) {
            if (c.control >= 0xC0) {
                need_props = false;
                unsigned b = c.props;
                // 224 is the largest byte that pb 4, lp 4 and lc 8 can form.
                if (b > (4 * 5 + 4) * 9 + 8) return false;
                // The byte is (pb * 5 + lp) * 9 + lc. 93 gives pb 2 with 3 left over, so lp is 0
                // and lc is 3.
                const unsigned pb = b / 45;
                b -= pb * 45;
                const unsigned lp = b / 9, lc = b - lp * 9;
                if (lc + lp > 4) return false;
                core.set_props(lc, lp, pb);
                core.reset_state();
            } else if (need_props) {
                return false;
            } else if (c.control >= 0xA0) {
                core.reset_state();
            }
        }
        if (need_dict_reset) {
            need_dict_reset = false;
            dict_reset = true;
        }
        return true;
    }
};

// Decodes on demand into the circular window and copies each step's new bytes to the caller.
// step1() and step2() do the decoding for LZMA and LZMA2; fill() feeds both from in_. The coder,
// window and input buffer belong to the Decoder, so one Decoder can serve only one active reader
// at a time.
class Reader final : public io::Reader {
public:
    Reader(std::unique_ptr<io::Reader> in, const LzmaChain& chain, std::uint64_t dict, const LzmaWording& words,
           Decoder* dec)
        : in_(std::move(in)), words_(words), lzma2_(chain.lzma2), end_(chain.end), left_(chain.size),
          dict_(dict) {
        if (!dec) {
            own_ = std::make_unique<Decoder>();
            dec = own_.get();
        }
        s_ = &dec->state();
        // For LZMA2 this is left to the first LZMA chunk, which must bring its own properties.
        if (!lzma2_) {
            s_->core.set_props(chain.props.lc, chain.props.lp, chain.props.pb);
            s_->core.reset_state();
        }
        // Known size and a marker allowed only there (liblzma's LZMA1EXT); without a known
        // size a marker may end the stream anywhere.
        known_ = !lzma2_ && end_ == LzmaChain::End::SizeOrMarker;
        most_ = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(chain.props.dict, 4096),
                                                                 SIZE_MAX / 2));
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // A failure is kept, so each later call reports the same one and doesn't decode on from a
        // broken state.
        if (failed_) return tl::unexpected(*failed_);
        if (done_ || out.empty()) return 0;
        // With End::Size the bytes left are counted in this method. With SizeOrMarker step1()
        // counts them, because there the decoder itself has to know when the size is reached.
        if (!lzma2_ && end_ == LzmaChain::End::Size) {
            if (left_ == 0) {
                done_ = true;
                return 0;
            }
            if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        }
        if (!started_) {
            if (auto e = start(); e) return tl::unexpected(*e);
        }
        std::size_t produced = 0;
        std::optional<IoError> err;
        while (produced < out.size() && !done_) {
            Window& w = w_;
            // The wrap waits until another byte is wanted, so the step that fills the window can
            // still be copied out in one piece.
            if (w.pos == w.cap) {
                w.pos = 0;
                w.full = true;
            }
            out_start_ = w.pos;
            // A step stops at the end of the window, which keeps its output contiguous for the
            // single memcpy below.
            const std::size_t want = std::min(out.size() - produced, w.cap - w.pos);
            err = lzma2_ ? step2(want) : step1(want);
            const std::size_t k = w.pos - out_start_;
            if (k) std::memcpy(out.data() + produced, w.buf + out_start_, k);
            produced += k;
            if (err) break;
        }
        if (!lzma2_ && end_ == LzmaChain::End::Size) {
            left_ -= produced;
            if (left_ == 0 && !err && !done_) err = look_ahead();
        }
        if (err) {
            // Bytes decoded before a failure are handed over first and the failure comes with the
            // next call. It is returned at once only when there is nothing to hand over.
            if (produced == 0) {
                failed_ = *err;
                return tl::unexpected(std::move(*err));
            }
            failed_ = std::move(err);
        }
        return produced;
    }

private:
    std::optional<IoError> truncated() { return IoError::msg("LZMA data is truncated"); }
    std::optional<IoError> damaged() { return IoError::msg(words_.damaged); }

    std::optional<IoError> start() {
        started_ = true;
        const std::size_t dict = round16(dict_);
        const std::size_t cap = dict + kWindowExtra;
        if (!s_->window(cap, round16(most_) + kWindowExtra)) return IoError::msg(words_.memory);
        // kMargin bytes beyond the buffer's capacity leave room for the zero padding that fill()
        // writes at the end of the input.
        if (!s_->in) s_->in.reset(new (std::nothrow) std::uint8_t[kInCap + kMargin]);
        if (!s_->in) return IoError::msg(words_.memory);
        w_.buf = s_->win;
        // A kept window may be larger than this stream needs; only cap bytes are used, so the wrap
        // point depends on the dictionary alone.
        w_.cap = cap;
        w_.phys = cap + kPhysSlack;
        w_.dict = dict;
        w_.pos = 0;
        w_.full = false;
        ip_ = iend_ = s_->in.get();
        return std::nullopt;
    }

    // Makes at least `n` bytes (n <= kInCap) available at ip_ unless the input ends first;
    // pads the end of input with zero bytes. An input failure is kept for the caller.
    std::optional<IoError> fill(std::size_t n) {
        std::uint8_t* const base = s_->in.get();
        if (std::size_t(iend_ - ip_) >= n || eof_) return std::nullopt;
        const std::size_t have = static_cast<std::size_t>(iend_ - ip_);
        // Unread bytes move to the front, so a pointer into the buffer taken before a call that
        // refills it is no longer valid afterwards.
        if (ip_ != base) std::memmove(base, ip_, have);
        ip_ = base;
        iend_ = base + have;
        while (std::size_t(iend_ - ip_) < n && !eof_) {
            std::uint8_t* const at = base + (iend_ - base);
            auto r = in_->read(std::span(at, static_cast<std::size_t>(base + kInCap - at)));
            if (!r) return r.error();
            if (*r == 0) {
                eof_ = true;
                // The zeros let run() finish a symbol that passes the end of the input. Callers
                // see this afterwards by ip_ > iend_.
                std::memset(base + (iend_ - base), 0, kMargin);
            } else {
                iend_ += *r;
            }
        }
        return std::nullopt;
    }

    // ---- raw LZMA
    std::optional<IoError> step1(std::size_t want) {
        Core& c = s_->core;
        // The range coder starts once for the whole stream, when the first bytes are wanted.
        if (!rc_ready_) {
            if (auto e = fill(5)) return e;
            if (iend_ - ip_ < 5) return truncated();
            if (!c.init_rc(ip_)) return damaged();
            rc_ready_ = true;
        }
        Window& w = w_;
        std::size_t dlimit = w.pos + want;
        if (known_) {
            // Reached when the known size is 0: no symbol may be decoded, but the end of the coder
            // is still checked.
            if (left_ == 0) return finish_known();
            dlimit = std::min<std::uint64_t>(dlimit, w.pos + left_);
        }
        for (;;) {
            if (auto e = fill(kMargin)) return e;
            // While more input may come, a symbol starts only with kMargin real bytes ahead of it.
            // At the end of the input the limit is the end itself and the padding takes the place
            // of the margin.
            const std::uint8_t* limit = eof_ ? iend_ : iend_ - kMargin;
            const std::size_t before = w.pos;
            Run r = c.run(w, dlimit, ip_, limit);
            if (eof_ && ip_ > iend_) {
                // The last symbol read past the input: what it gave is dropped.
                w.pos = std::max(before, c.mark);
                if (known_) left_ -= w.pos - before;
                return truncated();
            }
            if (known_) left_ -= w.pos - before;
            if (r == Run::damaged) return damaged();
            if (r == Run::marker) {
                if (known_) return damaged();  // a marker before the size is reached
                if (!c.finish(ip_) || ip_ > iend_) return damaged();
                done_ = true;
                return std::nullopt;
            }
            if (known_ && left_ == 0) {
                if (c.rem) return damaged();  // a match past the size
                return finish_known();
            }
            // If the output limit wasn't reached, run() stopped for lack of input, so the loop
            // refills the buffer and goes on.
            if (w.pos == dlimit) return std::nullopt;
        }
    }

    // With the size known to the caller alone, liblzma decodes the symbol after the last byte
    // as soon as its input is there, and fails when that symbol is damaged: so does this one.
    std::optional<IoError> look_ahead() {
        Core& c = s_->core;
        // With part of a match still to copy there is no next symbol to look at yet.
        if (c.rem || !rc_ready_) return std::nullopt;
        if (auto e = fill(kMargin)) return e;
        Window& w = w_;
        if (w.pos == w.cap) {
            w.pos = 0;
            w.full = true;
        }
        const std::size_t pos = w.pos;
        // A limit one past pos lets run() decode one symbol. Setting pos back drops any byte it
        // wrote.
        Run r = c.run(w, pos + 1, ip_, eof_ ? iend_ : iend_ - kMargin);
        w.pos = pos;
        if (eof_ && ip_ > iend_) return std::nullopt;  // it waits for more input
        if (r == Run::damaged) return damaged();
        if (r == Run::marker) {
            const bool end = c.finish(ip_);
            if (eof_ && ip_ > iend_) return std::nullopt;
            if (!end) return damaged();
        }
        return std::nullopt;
    }

    // At the known size: the coder stands at its end, or an end marker follows.
    std::optional<IoError> finish_known() {
        Core& c = s_->core;
        if (auto e = fill(kMargin)) return e;
        // finish() may consume a byte and shift the range. Both are undone if the coder isn't at
        // its end, since the marker has to be decoded from the state before that.
        const std::uint8_t* save = ip_;
        const std::uint32_t range = c.range, code = c.code;
        if (c.finish(ip_)) {
            if (ip_ > iend_) return truncated();
            done_ = true;
            return std::nullopt;
        }
        ip_ = save;
        c.range = range;
        c.code = code;
        // Only an end marker may follow; it writes nothing, so a spare window byte suffices.
        Window& w = w_;
        if (w.pos == w.cap) {
            w.pos = 0;
            w.full = true;
        }
        const std::size_t pos = w.pos;
        Run r = c.run(w, pos + 1, ip_, eof_ ? iend_ : iend_ - kMargin);
        if (eof_ && ip_ > iend_) {
            w.pos = pos;
            return truncated();
        }
        // Any symbol but the marker would go past the known size, so it counts as damage, and its
        // byte is taken back.
        if (r != Run::marker) {
            w.pos = pos;
            return damaged();
        }
        if (!c.finish(ip_)) return damaged();
        if (ip_ > iend_) return truncated();
        done_ = true;
        return std::nullopt;
    }

    // ---- LZMA2
    std::optional<IoError> step2(std::size_t want) {
        Core& c = s_->core;
        Window& w = w_;
        std::size_t got = 0;
        while (got < want) {
            if (chunk_left_ == 0) {
                // Six bytes is the longest header. Near the end of the input fewer may be there,
                // and parse_chunk() decides whether they suffice.
                if (auto e = fill(6)) return e;
                Chunk k;
                int pr = parse_chunk(ip_, static_cast<std::size_t>(iend_ - ip_), k);
                if (pr < 0) return damaged();
                if (pr == 0) return truncated();
                if (k.control == 0) {
                    ++ip_;
                    done_ = true;
                    return std::nullopt;
                }
                // A dictionary reset starts the window again: what came before is handed
                // over first.
                const bool resets = k.control >= 0xE0 || k.control == 1;
                // read() copies from out_start_ up to pos, so bytes from before the reset must
                // leave before pos goes back to 0. The header isn't consumed, and the next step
                // parses it again.
                if (resets && got) return std::nullopt;
                bool reset = false;
                if (!rules_.apply(k, c, reset)) return damaged();
                ip_ += k.header;
                if (reset) {
                    w.pos = 0;
                    w.full = false;
                    // The step's output now starts at the front of the window. got is 0 here, so
                    // nothing is lost.
                    out_start_ = 0;
                }
                stored_ = k.control < 0x80;
                chunk_left_ = k.unpacked;
                if (!stored_) {
                    // The packed bytes of the chunk, at most 65536, are brought in whole. No
                    // fill() runs again until the chunk is decoded, so chunk_end_ stays valid
                    // between steps.
                    if (auto e = fill(k.packed)) return e;
                    if (std::size_t(iend_ - ip_) < k.packed) return truncated();
                    chunk_end_ = ip_ + k.packed;
                    if (k.packed < 5 || !c.init_rc(ip_)) return damaged();
                }
            }
            const std::size_t before = w.pos;
            if (auto e = chunk_part(want - got)) return e;
            got += w.pos - before;
        }
        return std::nullopt;
    }

    // Decodes up to `want` bytes of the current chunk.
    std::optional<IoError> chunk_part(std::size_t want) {
        Window& w = w_;
        if (stored_) {
            std::size_t n = std::min<std::size_t>(want, chunk_left_);
            while (n) {
                if (auto e = fill(1)) return e;
                const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(iend_ - ip_));
                if (k == 0) return truncated();
                std::memcpy(w.buf + w.pos, ip_, k);
                w.pos += k;
                ip_ += k;
                chunk_left_ -= static_cast<std::uint32_t>(k);
                n -= k;
            }
            return std::nullopt;
        }
        Core& c = s_->core;
        const std::size_t n = std::min<std::size_t>(want, chunk_left_);
        const std::size_t before = w.pos;
        Run r = c.run(w, w.pos + n, ip_, chunk_end_);
        // run() returns ok either with all n bytes written or with ip_ past the limit, so these
        // two tests leave only the full count.
        if (r != Run::ok || ip_ > chunk_end_) return damaged();
        chunk_left_ -= static_cast<std::uint32_t>(w.pos - before);
        if (chunk_left_ == 0) {
            // A chunk must end cleanly: no match may carry over into the next one, and the coder
            // must have used exactly the packed bytes.
            if (c.rem) return damaged();
            if (!c.finish(ip_) || ip_ != chunk_end_) return damaged();
        }
        return std::nullopt;
    }

    // Must be at least 65536, the largest packed size step2() asks fill() to hold at once.
    static constexpr std::size_t kInCap = 128 * 1024;

    std::unique_ptr<io::Reader> in_;
    LzmaWording words_;
    bool lzma2_;
    LzmaChain::End end_;
    std::uint64_t left_;
    std::uint64_t dict_;
    std::size_t most_ = 0;
    bool known_ = false;
    std::unique_ptr<Decoder> own_;
    Decoder::State* s_ = nullptr;
    Window w_;
    const std::uint8_t* ip_ = nullptr;
    const std::uint8_t* iend_ = nullptr;
    bool eof_ = false, started_ = false, rc_ready_ = false, done_ = false;
    std::optional<IoError> failed_;
    // LZMA2
    Lzma2Rules rules_;
    bool stored_ = false;
    // Output bytes still to come from the current chunk; 0 means a header is next.
    std::uint32_t chunk_left_ = 0;
    std::size_t out_start_ = 0;  // where this step's output starts in the window
    const std::uint8_t* chunk_end_ = nullptr;
};

}  // namespace

// A `dec` that is passed in must outlive the reader, which keeps a pointer to its state.
std::unique_ptr<io::Reader> lzma_reader(std::unique_ptr<io::Reader> in, const LzmaChain& chain, std::uint64_t dict,
                                        const LzmaWording& words, Decoder* dec) {
    return std::make_unique<Reader>(std::move(in), chain, dict, words, dec);
}

// Decodes straight into `out`, which serves as the window, so nothing wraps and nothing is copied
// afterwards. `slack` is how many bytes after `out` may be overwritten by the block copies. It
// returns true only when the end chunk is the last input byte and the output is exactly full; on
// false, `out` may be partly written.
bool lzma2_decode_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t slack,
                        std::uint64_t dict, const std::atomic<bool>* stop) {
    auto core = std::make_unique<Core>();
    Lzma2Rules rules;
    Window w;
    w.buf = out.data();
    w.cap = out.size();
    w.phys = out.size() + slack;
    w.dict = round16(dict);
    std::unique_ptr<std::uint8_t[]> tail;  // a chunk at the end of the input, with a margin after it
    const std::uint8_t* ip = in.data();
    const std::uint8_t* const end = in.data() + in.size();
    for (;;) {
        // Checked once per chunk, so a stop takes effect after at most one chunk's decoding.
        // Relaxed order is enough because the flag guards no other data.
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        Chunk k;
        if (parse_chunk(ip, static_cast<std::size_t>(end - ip), k) <= 0) return false;
        ip += k.header;
        if (k.control == 0) return ip == end && w.pos == w.cap;
        bool reset = false;
        if (!rules.apply(k, *core, reset)) return false;
        if (reset && w.pos) {
            // The window starts again here: rebase it.
            w.buf += w.pos;
            // cap and phys shrink by the same amount, so both keep their ends while positions and
            // distances count from the new start.
            w.cap -= w.pos;
            w.phys -= w.pos;
            w.pos = 0;
        }
        // Checked before anything is written: after this neither the stored copy nor the chunk's
        // output limit can pass the end of `out`, and the packed bytes are all present.
        if (k.unpacked > w.cap - w.pos || k.packed > std::size_t(end - ip)) return false;
        if (k.control < 0x80) {
            std::memcpy(w.buf + w.pos, ip, k.unpacked);
            w.pos += k.unpacked;
            ip += k.unpacked;
            continue;
        }
        const std::uint8_t* cp = ip;
        const std::uint8_t* cend = ip + k.packed;
        // run() may read up to kMargin bytes past a chunk. Too close to the end of `in`, the chunk
        // is decoded from a copy with zeros behind it; the buffer holds the largest packed size
        // and is reused.
        if (std::size_t(end - cend) < kMargin) {
            if (!tail) tail.reset(new (std::nothrow) std::uint8_t[65536 + kMargin]);
            if (!tail) return false;
            std::memcpy(tail.get(), ip, k.packed);
            std::memset(tail.get() + k.packed, 0, kMargin);
            cp = tail.get();
            cend = tail.get() + k.packed;
        }
        const std::uint8_t* const cstart = cp;
        if (k.packed < 5 || !core->init_rc(cp)) return false;
        Run r = core->run(w, w.pos + k.unpacked, cp, cend);
        if (r != Run::ok || core->rem || cp > cend) return false;
        if (!core->finish(cp) || cp != cend) return false;
        // cp may point into the copy, so `ip` advances by the chunk's length and isn't taken from
        // cp.
        ip += cend - cstart;
    }
}

}  // namespace kestravon::codec::lzmadec
