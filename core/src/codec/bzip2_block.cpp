// bzip2 block and stream decoding.
//
// The stages of a block, in the order they are undone:
//   Huffman codes   up to six tables, one chosen per group of 50 symbols; decoded through a
//                   table of the next 10 bits (longer codes by their canonical limits);
//   zero runs       RUNA/RUNB digits give runs of the front symbol (bijective base 2);
//   move-to-front   over the bytes the block uses;
//   Burrows-Wheeler undone by walking the block from both ends at once: forwards through the
//                   successor array, backwards through its inverse, each entry packing the
//                   next index with the byte, so that the two walks' cache misses overlap;
//   randomising     (blocks of very old encoders) the stated byte positions flipped;
//   run lengths     four equal bytes and a count of more, undone while draining, with the CRC.
#include "codec/bzip2_block.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <cstdlib>
#include <optional>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/buffers.hpp"

// The table of run lengths that positions the flipped bytes of a randomised block; libbz2,
// which this library links for encoding, exports it.
extern "C" int BZ2_rNums[512];

namespace kestravon::codec::bzip2 {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLen = 20;
constexpr int kMaxSelectors = 18002;  // enough groups of 50 for the largest block
constexpr int kGroupSize = 50;
constexpr int kFastBits = 11;

// ---------------------------------------------------------------- CRC

struct CrcTables {
    std::uint32_t t[8][256];
    CrcTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[0][i] = c;
        }
        for (int s = 1; s < 8; ++s)
            for (int i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] << 8) ^ t[0][t[s - 1][i] >> 24];
    }
};
const CrcTables kCrc;

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// ---------------------------------------------------------------- bits

// Reads most significant bit first; past the end of the buffer it reads zeros, and over()
// then tells that the block needed bits the buffer does not have.
struct Bits {
    const std::uint8_t* p;
    std::size_t n;
    std::uint64_t pos;

    // The 64 bits from pos on, the first in the top bit (at least 57 of them real).
    std::uint64_t peek() const {
        std::size_t byte = static_cast<std::size_t>(pos >> 3);
        std::uint64_t w;
        if (byte + 8 <= n) {
            w = load_be64(p + byte);
        } else {
            w = 0;
            for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (byte + i < n ? p[byte + i] : 0u);
        }
        return w << (pos & 7);
    }
    std::uint32_t get(int k) {  // 1 <= k <= 32
        std::uint32_t v = static_cast<std::uint32_t>(peek() >> (64 - k));
        pos += static_cast<unsigned>(k);
        return v;
    }
    std::uint64_t get48() {
        std::uint64_t hi = get(24);
        return (hi << 24) | get(24);
    }
    bool over() const { return pos > std::uint64_t{n} * 8; }
};

// ---------------------------------------------------------------- Huffman tables

struct Table {
    // Codes of up to kFastBits bits: symbol | length << 9; 0 for a longer code (or none).
    std::uint16_t fast[1 << kFastBits];
    std::int32_t first[kMaxCodeLen + 2];  // the first code of each length
    std::int32_t limit[kMaxCodeLen + 2];  // its last code (first - 1 when there is none)
    std::uint16_t offset[kMaxCodeLen + 2];
    std::uint16_t perm[kMaxAlpha];  // symbols by length, then value

    void build(const std::uint8_t* len, int alpha) {
        int count[kMaxCodeLen + 2] = {};
        for (int i = 0; i < alpha; ++i) ++count[len[i]];
        int idx = 0;
        std::int32_t code = 0;
        for (int l = 1; l <= kMaxCodeLen; ++l) {
            first[l] = code;
            limit[l] = code + count[l] - 1;
            offset[l] = static_cast<std::uint16_t>(idx);
            for (int s = 0; s < alpha; ++s)
                if (len[s] == l) perm[idx++] = static_cast<std::uint16_t>(s);
            code = (code + count[l]) << 1;
        }
        // Canonical decoding takes the shortest length whose limit the code's prefix keeps
        // within; the same rule fills the fast table, oversubscribed lengths included.
        for (int p = 0; p < (1 << kFastBits); ++p) {
            std::uint16_t e = 0;
            for (int l = 1; l <= kFastBits; ++l) {
                std::int32_t v = p >> (kFastBits - l);
                if (v <= limit[l]) {
                    e = static_cast<std::uint16_t>(perm[offset[l] + (v - first[l])] | (l << 9));
                    break;
                }
            }
            fast[p] = e;
        }
    }

    // The symbol whose code starts the top bits of w, and its length; length 0 for none.
    inline int decode(std::uint64_t w, int& length) const {
        std::uint16_t e = fast[w >> (64 - kFastBits)];
        if (e != 0) {
            length = e >> 9;
            return e & 511;
        }
        for (int l = kFastBits + 1; l <= kMaxCodeLen; ++l) {
            std::int32_t v = static_cast<std::int32_t>(w >> (64 - l));
            if (v <= limit[l]) {
                length = l;
                return perm[offset[l] + (v - first[l])];
            }
        }
        length = 0;
        return 0;
    }
};

}  // namespace

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    const auto& t = kCrc.t;
    while (n >= 8) {
        std::uint32_t a = crc ^ ((std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                 (std::uint32_t{data[2]} << 8) | data[3]);
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][data[4]] ^
              t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        n -= 8;
    }
    while (n--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data++];
    return crc;
}

// ---------------------------------------------------------------- the block decoder

namespace {

// The two walk arrays in one allocation, on huge pages where the system gives them: the walks
// jump all over several megabytes, and with small pages most jumps would also miss the TLB.
struct WalkArrays {
    static constexpr std::size_t kAlign = std::size_t{2} << 20;
    std::uint32_t* base = nullptr;
    WalkArrays() = default;
    WalkArrays(const WalkArrays&) = delete;
    WalkArrays& operator=(const WalkArrays&) = delete;
    ~WalkArrays() { std::free(base); }
    bool reserve(std::size_t entries) {
        std::free(base);
        const std::size_t bytes = (entries * 2 * sizeof(std::uint32_t) + kAlign - 1) / kAlign * kAlign;
        base = static_cast<std::uint32_t*>(std::aligned_alloc(kAlign, bytes));
        if (!base) return false;
#ifdef MADV_HUGEPAGE
        ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
        return true;
    }
};

// Moves the first k bytes of m (256 bytes, 16-byte aligned) one place on and puts v first.
// Whole aligned 16-byte pieces are rewritten, each from itself and the piece before it, so
// that every load meets the store before it at the same place and size.
inline void to_front(std::uint8_t* m, int k, std::uint8_t v) {
#if defined(__SSE2__)
    const int r = k & 15;
    int b = k >> 4;
    __m128i cur = _mm_load_si128(reinterpret_cast<const __m128i*>(m + 16 * b));
    {
        const __m128i prev = b > 0 ? _mm_load_si128(reinterpret_cast<const __m128i*>(m + 16 * (b - 1)))
                                   : _mm_cvtsi32_si128(0);
        const __m128i shifted = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
        const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i mask = _mm_cmplt_epi8(iota, _mm_set1_epi8(static_cast<char>(r + 1)));
        _mm_store_si128(reinterpret_cast<__m128i*>(m + 16 * b),
                        _mm_or_si128(_mm_and_si128(mask, shifted), _mm_andnot_si128(mask, cur)));
        cur = prev;
    }
    for (--b; b >= 0; --b) {
        const __m128i prev = b > 0 ? _mm_load_si128(reinterpret_cast<const __m128i*>(m + 16 * (b - 1)))
                                   : _mm_cvtsi32_si128(0);
        _mm_store_si128(reinterpret_cast<__m128i*>(m + 16 * b),
                        _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15)));
        cur = prev;
    }
#else
    std::memmove(m + 1, m, static_cast<std::size_t>(k));
#endif
    m[0] = v;
}

}  // namespace

struct BlockDecoder::State {
    Table tables[kMaxGroups];
    std::uint8_t selectors[kMaxSelectors];

    std::size_t cap = 0;                   // the block size the buffers hold
    std::unique_ptr<std::uint8_t[]> ll;    // move-to-front output: the last column
    std::unique_ptr<std::uint8_t[]> out;   // the block before its run lengths are undone
    WalkArrays walk;  // forwards: successor << 8 | byte; backwards: byte << 24 | predecessor

    // Draining.
    bool live = false;
    std::uint32_t stated_crc = 0;
    std::size_t n = 0, pos = 0;
    int last = -1, same = 0;
    std::size_t repeat = 0;  // copies of `last` still to give
    std::uint32_t crc = 0xFFFFFFFFu;
    bool drained = false;
    bool crc_failed = false;  // the block's last bytes were given, its CRC did not match

    void reserve(std::size_t size) {
        if (cap >= size) return;
        ll.reset(new std::uint8_t[size]);
        out.reset(new std::uint8_t[size]);
        cap = walk.reserve(size) ? size : 0;
    }

    BlockHead fail(Status st, const char* what) {
        live = false;
        if (st != Status::more) sym.head_pending = sym.active = false;
        BlockHead h;
        h.status = st;
        h.what = what;
        return h;
    }

    // The symbol stage between calls, while the input comes in pieces.
    struct Progress {
        bool head_pending = false;  // the block's head ended early: read it again
        std::uint64_t head_bit = 0;
        int head_level = 0;
        bool active = false;
        bool randomised = false;
        std::uint32_t orig = 0, stated = 0;
        int sel = 0, nsel = 0, eob = 0;
        std::size_t max = 0, nb = 0, run = 0, run_bit = 1;
        std::uint64_t pos = 0;
        alignas(16) std::uint8_t mtf[256];
        std::uint32_t counts[256];
    } sym;

    // The inverse transform's two walks, between read and drain.
    struct Walk {
        std::uint32_t f = 0, r = 0;
        std::size_t lo = 0, hi = 0, half = 0;
    } wk;
    bool walk_pending = false;
    bool defer = false;  // read leaves the walk to walk_all() or walk_pair()

    BlockHead read(std::span<const std::uint8_t> in, std::uint64_t bit, int level, bool final);
    BlockHead symbols(std::span<const std::uint8_t> in, bool final);
    BlockHead finish();
    void walk_steps(std::size_t steps);
    void walk_end();
    void walk_all();
    static void walk_pair(State& a, State& b);
};

BlockHead BlockDecoder::State::read(std::span<const std::uint8_t> in, std::uint64_t bit, int level, bool final) {
    live = false;
    drained = false;
    crc_failed = false;
    walk_pending = false;
    sym.active = false;
    sym.head_pending = !final;
    sym.head_bit = bit;
    sym.head_level = level;
    if (level < 1 || level > 9) return fail(Status::damaged, "block size out of range");
    Bits b{in.data(), in.size(), bit};
    auto truncated = [&] {
        return final ? fail(Status::truncated, "the stream ends inside a block") : fail(Status::more, "more input needed");
    };
    // A field found wrong after the input ended was made of the zeros read past it.
    auto bad = [&](const char* what) { return b.over() ? truncated() : fail(Status::damaged, what); };

    const std::uint64_t magic = b.get48();
    const std::uint32_t stated = b.get(32);
    if (b.over()) return truncated();
    if (magic == kEndMagic) {
        BlockHead h;
        h.status = Status::stream_end;
        h.crc = stated;
        h.end_bit = b.pos;
        return h;
    }
    if (magic != kBlockMagic) return bad("no block signature");
    const bool randomised = b.get(1) != 0;
    const std::uint32_t orig = b.get(24);

    // The bytes the block uses.
    std::uint8_t used[256];
    int in_use = 0;
    const std::uint32_t ranges = b.get(16);
    for (int i = 0; i < 16; ++i) {
        if (!(ranges & (0x8000u >> i))) continue;
        const std::uint32_t bits = b.get(16);
        for (int j = 0; j < 16; ++j)
            if (bits & (0x8000u >> j)) used[in_use++] = static_cast<std::uint8_t>(i * 16 + j);
    }
    if (b.over()) return truncated();
    if (in_use == 0) return bad("a block that uses no byte");
    const int alpha = in_use + 2;

    const int groups = static_cast<int>(b.get(3));
    const int stated_selectors = static_cast<int>(b.get(15));
    if (groups < 2 || groups > kMaxGroups) return bad("Huffman table count out of range");
    if (stated_selectors < 1) return bad("no selectors");
    {
        std::uint8_t order[kMaxGroups];
        for (int i = 0; i < groups; ++i) order[i] = static_cast<std::uint8_t>(i);
        for (int i = 0; i < stated_selectors; ++i) {
            int j = 0;
            // Unary: at most `groups - 1` ones, then a zero.
            std::uint64_t w = b.peek();
            while (w & 0x8000000000000000ull) {
                ++j;
                w <<= 1;
                if (j >= groups) return bad("selector out of range");
            }
            b.pos += static_cast<unsigned>(j + 1);
            if ((i & 1023) == 0 && b.over()) return truncated();
            const std::uint8_t v = order[j];
            for (; j > 0; --j) order[j] = order[j - 1];
            order[0] = v;
            if (i < kMaxSelectors) selectors[i] = v;
        }
        if (b.over()) return truncated();
    }
    const int nsel = std::min(stated_selectors, kMaxSelectors);

    // The code lengths, each a delta from the one before.
    for (int t = 0; t < groups; ++t) {
        std::uint8_t len[kMaxAlpha];
        int cur = static_cast<int>(b.get(5));
        for (int s = 0; s < alpha; ++s) {
            for (;;) {
                if (cur < 1 || cur > kMaxCodeLen) return bad("code length out of range");
                std::uint32_t two = static_cast<std::uint32_t>(b.peek() >> 62);
                if (!(two & 2)) {
                    b.pos += 1;
                    break;
                }
                b.pos += 2;
                cur += (two & 1) ? -1 : 1;
                // A hostile table may step up and down without end: bound it by the input.
                if (b.over()) return truncated();
            }
            len[s] = static_cast<std::uint8_t>(cur);
        }
        if (b.over()) return truncated();
        tables[t].build(len, alpha);
    }

    // The symbols: zero runs and move-to-front indices, into the last column.
    const std::size_t max = static_cast<std::size_t>(level) * 100000;
    reserve(max);
    if (cap < max) throw std::bad_alloc();
    sym.head_pending = false;
    sym.active = true;
    sym.randomised = randomised;
    sym.orig = orig;
    sym.stated = stated;
    sym.sel = 0;
    sym.nsel = nsel;
    sym.eob = alpha - 1;
    sym.max = max;
    sym.nb = 0;
    sym.run = 0;
    sym.run_bit = 1;
    sym.pos = b.pos;
    for (int i = 0; i < in_use; ++i) sym.mtf[i] = used[i];
    std::memset(sym.counts, 0, sizeof sym.counts);
    return symbols(in, final);
}

BlockHead BlockDecoder::State::symbols(std::span<const std::uint8_t> in, bool final) {
    if (!sym.active) {
        if (sym.head_pending) return read(in, sym.head_bit, sym.head_level, final);
        return fail(Status::damaged, "no block to go on with");
    }
    std::uint8_t* const L = ll.get();
    std::uint8_t* const mtf = sym.mtf;
    std::uint32_t* const counts = sym.counts;
    const int eob = sym.eob, nsel = sym.nsel;
    const std::size_t max = sym.max;
    std::size_t nb = sym.nb, run = sym.run, run_bit = sym.run_bit;
    int sel = sym.sel;
    const std::uint8_t* bp = in.data();
    const std::size_t bn = in.size();
    std::uint64_t pos = sym.pos;
    bool ended = false;
    // A symbol found wrong where its code could reach past the input's end was made of the
    // zeros read past it.
    const std::uint64_t end_bits = std::uint64_t{bn} * 8;
    auto bad = [&](const char* what) {
        if (pos + kMaxCodeLen > end_bits) {
            if (!final) return fail(Status::more, "more input needed");
            return fail(Status::truncated, "the stream ends inside a block");
        }
        return fail(Status::damaged, what);
    };
    while (!ended) {
        // A group reads at most 50 * 20 bits: with 128 bytes left the loads need no checks.
        const bool safe = (pos >> 3) + 136 <= bn;
        if (!safe && !final) {
            sym.nb = nb;
            sym.run = run;
            sym.run_bit = run_bit;
            sym.sel = sel;
            sym.pos = pos;
            BlockHead h;
            h.status = Status::more;
            h.what = "more input needed";
            return h;
        }
        if (sel >= nsel) return bad("more groups than selectors");
        if (pos > std::uint64_t{bn} * 8) return fail(Status::truncated, "the stream ends inside a block");
        const Table& tb = tables[selectors[sel++]];
        for (int g = 0; g < kGroupSize; ++g) {
            std::uint64_t w;
            if (safe) {
                w = load_be64(bp + (pos >> 3)) << (pos & 7);
            } else {
                Bits t{bp, bn, pos};
                w = t.peek();
            }
            int length;
            const int sym_ = tb.decode(w, length);
            if (length == 0) return bad("bad Huffman code");
            pos += static_cast<unsigned>(length);
            if (sym_ <= 1) {
                // RUNA adds run_bit, RUNB twice it.
                if (run_bit >= (std::size_t{1} << 21)) return bad("run too long");
                run += run_bit << sym_;
                run_bit <<= 1;
                continue;
            }
            if (run) {
                if (run > max - nb) return bad("block larger than its size allows");
                const std::uint8_t v = mtf[0];
                std::memset(L + nb, v, run);
                counts[v] += static_cast<std::uint32_t>(run);
                nb += run;
                run = 0;
                run_bit = 1;
            }
            if (sym_ == eob) {
                ended = true;
                break;
            }
            if (nb >= max) return bad("block larger than its size allows");
            const int k = sym_ - 1;
            const std::uint8_t v = mtf[k];
            to_front(mtf, k, v);
            L[nb++] = v;
            ++counts[v];
        }
    }
    if (pos > std::uint64_t{bn} * 8) return fail(Status::truncated, "the stream ends inside a block");
    sym.nb = nb;
    sym.pos = pos;
    return finish();
}

BlockHead BlockDecoder::State::finish() {
    sym.active = false;
    const std::size_t nb = sym.nb;
    const std::uint32_t orig = sym.orig;
    const std::uint8_t* const L = ll.get();
    const std::uint32_t* const counts = sym.counts;
    if (orig >= nb) return fail(Status::damaged, "origin pointer out of range");

    // The successor of each row and its inverse, each packed with its byte.
    std::uint32_t start[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        start[c] = sum;
        sum += counts[c];
    }
    std::uint32_t* const F = walk.base;
    std::uint32_t* const B = walk.base + cap;
    for (std::size_t i = 0; i < nb; ++i) {
        const std::uint8_t c = L[i];
        const std::uint32_t j = start[c]++;
        F[j] = (static_cast<std::uint32_t>(i) << 8) | L[j];
        B[i] = j | (std::uint32_t{c} << 24);
    }

    // Both walks at once: forwards from the first byte, backwards from the last.
    wk.f = F[orig] >> 8;
    wk.r = orig;
    wk.lo = 0;
    wk.hi = nb;
    wk.half = nb / 2;
    n = nb;
    stated_crc = sym.stated;
    pos = 0;
    last = -1;
    same = 0;
    repeat = 0;
    crc = 0xFFFFFFFFu;
    walk_pending = true;
    if (!defer) walk_all();
    BlockHead h;
    h.status = Status::block;
    h.crc = sym.stated;
    h.end_bit = sym.pos;
    return h;
}

void BlockDecoder::State::walk_steps(std::size_t steps) {
    const std::uint32_t* const F = walk.base;
    const std::uint32_t* const B = walk.base + cap;
    std::uint8_t* const O = out.get();
    std::uint32_t f = wk.f, r = wk.r;
    std::size_t lo = wk.lo, hi = wk.hi;
    for (; steps; --steps) {
        const std::uint32_t vf = F[f];
        const std::uint32_t vb = B[r];
        O[lo++] = static_cast<std::uint8_t>(vf);
        O[--hi] = static_cast<std::uint8_t>(vb >> 24);
        f = vf >> 8;
        r = vb & 0xFFFFFF;
    }
    wk.f = f;
    wk.r = r;
    wk.lo = lo;
    wk.hi = hi;
}

void BlockDecoder::State::walk_end() {
    std::uint8_t* const O = out.get();
    if (wk.hi > wk.lo) O[--wk.hi] = static_cast<std::uint8_t>(walk.base[cap + wk.r] >> 24);
    if (sym.randomised) {
        // The table's run lengths, summed, less two, are the positions whose bytes have
        // their lowest bit flipped.
        std::size_t at = 0;
        int k = 0;
        for (;;) {
            at += static_cast<std::size_t>(BZ2_rNums[k]);
            k = (k + 1) & 511;
            if (at < 2 || at - 2 >= n) break;
            O[at - 2] ^= 1;
        }
    }
    walk_pending = false;
    live = true;
}

void BlockDecoder::State::walk_all() {
    if (!walk_pending) return;
    walk_steps(wk.half - wk.lo);
    walk_end();
}

// Two blocks' walks in one loop: four chains of loads in flight instead of two.
void BlockDecoder::State::walk_pair(State& a, State& b) {
    if (a.walk_pending && b.walk_pending) {
        const std::uint32_t* const FA = a.walk.base;
        const std::uint32_t* const BA = a.walk.base + a.cap;
        const std::uint32_t* const FB = b.walk.base;
        const std::uint32_t* const BB = b.walk.base + b.cap;
        std::uint8_t* const OA = a.out.get();
        std::uint8_t* const OB = b.out.get();
        std::uint32_t fa = a.wk.f, ra = a.wk.r, fb = b.wk.f, rb = b.wk.r;
        std::size_t loa = a.wk.lo, hia = a.wk.hi, lob = b.wk.lo, hib = b.wk.hi;
        const std::size_t steps = std::min(a.wk.half - loa, b.wk.half - lob);
        for (std::size_t i = 0; i < steps; ++i) {
            const std::uint32_t va = FA[fa];
            const std::uint32_t wa = BA[ra];
            const std::uint32_t vb = FB[fb];
            const std::uint32_t wb = BB[rb];
            OA[loa++] = static_cast<std::uint8_t>(va);
            OA[--hia] = static_cast<std::uint8_t>(wa >> 24);
            OB[lob++] = static_cast<std::uint8_t>(vb);
            OB[--hib] = static_cast<std::uint8_t>(wb >> 24);
            fa = va >> 8;
            ra = wa & 0xFFFFFF;
            fb = vb >> 8;
            rb = wb & 0xFFFFFF;
        }
        a.wk.f = fa;
        a.wk.r = ra;
        a.wk.lo = loa;
        a.wk.hi = hia;
        b.wk.f = fb;
        b.wk.r = rb;
        b.wk.lo = lob;
        b.wk.hi = hib;
    }
    a.walk_all();
    b.walk_all();
}

BlockDecoder::BlockDecoder() : s_(std::make_unique<State>()) {}
BlockDecoder::~BlockDecoder() = default;

BlockHead BlockDecoder::read(std::span<const std::uint8_t> in, std::uint64_t bit, int level, bool final) {
    return s_->read(in, bit, level, final);
}

BlockHead BlockDecoder::resume(std::span<const std::uint8_t> in, bool final) { return s_->symbols(in, final); }

std::ptrdiff_t BlockDecoder::drain(std::span<std::uint8_t> out) {
    State& s = *s_;
    if (s.crc_failed) {
        s.crc_failed = false;
        return -1;
    }
    s.walk_all();
    if (!s.live) return 0;
    std::uint8_t* o = out.data();
    std::uint8_t* const end = o + out.size();
    const std::uint8_t* const src = s.out.get();
    std::size_t pos = s.pos;
    const std::size_t n = s.n;
    int last = s.last, same = s.same;
    while (o < end) {
        if (s.repeat) {
            const std::size_t k = std::min<std::size_t>(s.repeat, static_cast<std::size_t>(end - o));
            std::memset(o, last, k);
            o += k;
            s.repeat -= k;
            continue;
        }
        if (pos == n) break;
        // Runs of fewer than four bytes copy through unchanged.
        while (o < end && pos < n) {
            const std::uint8_t c = src[pos++];
            *o++ = c;
            if (c != last) {
                last = c;
                same = 1;
            } else if (++same == 4) {
                if (pos < n) s.repeat = src[pos++];
                same = 0;
                break;
            }
        }
    }
    s.pos = pos;
    s.last = last;
    s.same = same;
    const std::size_t produced = static_cast<std::size_t>(o - out.data());
    s.crc = crc_update(s.crc, out.data(), produced);
    if (s.pos == n && s.repeat == 0) {
        s.live = false;
        if (~s.crc != s.stated_crc) {
            // The bytes come first, the failure with the next call.
            if (produced == 0) return -1;
            s.crc_failed = true;
            return static_cast<std::ptrdiff_t>(produced);
        }
        s.drained = true;
    }
    return static_cast<std::ptrdiff_t>(produced);
}

bool BlockDecoder::drained() const { return s_->drained; }
void BlockDecoder::set_deferred(bool defer) { s_->defer = defer; }
void BlockDecoder::walk_together(BlockDecoder& a, BlockDecoder& b) { State::walk_pair(*a.s_, *b.s_); }
std::uint32_t BlockDecoder::crc() const { return ~s_->crc; }

std::ptrdiff_t BlockDecoder::decode(std::span<const std::uint8_t> in, std::uint64_t bit, int level,
                                    std::span<std::uint8_t> out, BlockHead& head) {
    head = read(in, bit, level);
    if (head.status != Status::block) return -1;
    std::size_t total = 0;
    for (;;) {
        const std::ptrdiff_t k = drain(out.subspan(total));
        if (k < 0 || s_->crc_failed) {
            s_->crc_failed = false;
            head.status = Status::damaged;
            head.what = "block CRC mismatch";
            return -1;
        }
        total += static_cast<std::size_t>(k);
        if (drained()) return static_cast<std::ptrdiff_t>(total);
        if (total == out.size()) {
            s_->live = false;
            head.status = Status::damaged;
            head.what = "block larger than the buffer";
            return -1;
        }
    }
}

// ---------------------------------------------------------------- streams

namespace {

class StreamReader final : public io::Reader {
public:
    StreamReader(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end)
        : in_(std::move(in)), words_(words), stop_(std::move(end)) {
        dec_[0].set_deferred(true);
        dec_[1].set_deferred(true);
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (error_) return io::io_fail(*error_);
        if (out.empty()) return 0;
        for (;;) {
            switch (state_) {
            case State::done: return 0;
            case State::member_end:
                // Every byte of the stream was given: the switch is tested here, once.
                state_ = stop_ && stop_->after_member ? State::done : State::header;
                break;
            case State::header: {
                if (auto r = fill(4); !r) return tl::unexpected(r.error());
                const std::size_t have = end_ - beg_;
                if (have == 0 && !first_) {
                    state_ = State::done;
                    return 0;
                }
                static const char sig[3] = {'B', 'Z', 'h'};
                for (std::size_t i = 0; i < std::min<std::size_t>(have, 4); ++i) {
                    const std::uint8_t c = buf_[beg_ + i];
                    const bool ok = i < 3 ? c == static_cast<std::uint8_t>(sig[i]) : (c >= '1' && c <= '9');
                    if (!ok) return fail(words_.damaged_or(IoError::msg("not a bzip2 stream")));
                }
                if (have < 4) return fail(words_.truncated_or(IoError::unexpected_eof()));
                level_ = buf_[beg_ + 3] - '0';
                beg_ += 4;
                bit_ = 0;
                combined_ = 0;
                first_ = false;
                state_ = State::block;
                break;
            }
            case State::block: {
                if (deferred_) {
                    IoError e = std::move(*deferred_);
                    deferred_.reset();
                    return io::io_fail(std::move(e));
                }
                const bool had_ahead = ahead_;
                BlockHead h;
                if (ahead_) {
                    // The next block, read and walked with the one before.
                    ahead_ = false;
                    cur_ ^= 1;
                    h = ahead_head_;
                } else {
                    auto r = next_head(dec_[cur_]);
                    if (!r) return tl::unexpected(r.error());
                    h = *r;
                    if (h.status == Status::truncated) return fail(words_.truncated_or(IoError::unexpected_eof()));
                    if (h.status == Status::damaged) return damaged();
                    if (h.status == Status::stream_end) {
                        if (h.crc != combined_) return damaged();
                        beg_ += static_cast<std::size_t>((h.end_bit + 7) >> 3);
                        bit_ = 0;
                        state_ = State::member_end;
                        break;
                    }
                    advance(h.end_bit);
                }
                combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ h.crc;
                if (!had_ahead && any_block_) {
                    // Reads the block after this one too, so that the two walks overlap; what
                    // is not a block is read again in its turn. (Not after the first block: a
                    // reader that wants only the first bytes gets them without more input read.)
                    auto r = next_head(dec_[cur_ ^ 1]);
                    if (!r) {
                        deferred_ = r.error();
                    } else if (r->status == Status::block) {
                        BlockDecoder::walk_together(dec_[cur_], dec_[cur_ ^ 1]);
                        ahead_ = true;
                        ahead_head_ = *r;
                        advance(r->end_bit);
                    }
                }
                any_block_ = true;
                state_ = State::drain;
                break;
            }
            case State::drain: {
                const std::ptrdiff_t k = dec_[cur_].drain(out);
                if (k < 0) return damaged();
                if (dec_[cur_].drained()) state_ = State::block;
                if (k > 0) return static_cast<std::size_t>(k);
                break;
            }
            }
        }
    }

private:
    enum class State { header, block, drain, member_end, done };

    io::IoResult<std::size_t> fail(IoError e) {
        error_ = std::move(e);
        return io::io_fail(*error_);
    }
    io::IoResult<std::size_t> damaged() { return fail(words_.damaged_or(IoError::msg("corrupt bzip2 stream"))); }

    // Moves on to `bits` (counted from beg_, as the decoder's results are).
    void advance(std::uint64_t bits) {
        beg_ += static_cast<std::size_t>(bits >> 3);
        bit_ = static_cast<unsigned>(bits & 7);
    }

    // Reads the head and the symbols of the block at the current place, as its bytes come
    // in, never more than a buffer ahead.
    io::IoResult<BlockHead> next_head(BlockDecoder& dec) {
        if (auto r = fill(detail::kCodecBuffer); !r) return tl::unexpected(r.error());
        BlockHead h = dec.read(std::span<const std::uint8_t>(buf_.data() + beg_, end_ - beg_), bit_, level_, eof_);
        while (h.status == Status::more) {
            // No encoder writes a block this long.
            if (end_ - beg_ > kMaxBlockBytes) {
                h.status = Status::damaged;
                break;
            }
            if (auto r = fill(end_ - beg_ + detail::kCodecBuffer); !r) return tl::unexpected(r.error());
            h = dec.resume(std::span<const std::uint8_t>(buf_.data() + beg_, end_ - beg_), eof_);
        }
        return h;
    }

    // Makes `need` bytes from beg_ on available, or all the input has left.
    io::IoResult<void> fill(std::size_t need) {
        // The buffer grows to twice the need at most, and moves its bytes down once the
        // first half is consumed.
        while (end_ - beg_ < need && !eof_) {
            if (end_ == buf_.size()) {
                if (beg_ > 0 && beg_ >= buf_.size() / 2) {
                    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
                    end_ -= beg_;
                    beg_ = 0;
                } else {
                    buf_.resize(std::max(buf_.size(), std::min(2 * std::max(need, detail::kCodecBuffer),
                                                               std::max(buf_.size() * 2, detail::kCodecBuffer))));
                }
            }
            auto r = in_->read(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
            if (!r) return tl::unexpected(r.error());
            if (*r == 0) eof_ = true;
            end_ += *r;
        }
        return {};
    }

    std::unique_ptr<io::Reader> in_;
    Wording words_;
    StreamEndSwitch stop_;
    std::vector<std::uint8_t> buf_;
    std::size_t beg_ = 0, end_ = 0;
    unsigned bit_ = 0;
    bool eof_ = false;
    bool first_ = true;
    State state_ = State::header;
    int level_ = 9;
    std::uint32_t combined_ = 0;
    std::optional<IoError> error_;
    std::optional<IoError> deferred_;  // a failure of the input met while reading ahead
    BlockDecoder dec_[2];
    int cur_ = 0;
    bool ahead_ = false;  // dec_[cur_ ^ 1] holds the next block, walked
    bool any_block_ = false;
    BlockHead ahead_head_;
};

}  // namespace

std::unique_ptr<io::Reader> stream_decoder(std::unique_ptr<io::Reader> in, const Wording& words, StreamEndSwitch end) {
    return std::make_unique<StreamReader>(std::move(in), words, std::move(end));
}

}  // namespace kestravon::codec::bzip2
