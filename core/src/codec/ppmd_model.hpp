// What the two PPMd models (variant H behind the 7z coder, variant I behind the ZIP method)
// share above the sub-allocator: the state and SEE records, the model's running state, the
// steps that are the same in both (a symbol found in a context, rescaling, decoding after an
// escape) and the reader that turns a model and its range decoder into a stream.
//
// `Model` derives from ModelBase<Model, Context> and provides restart(), rescale(),
// next_context(), update1_0(), update2() and make_esc_freq(); its Context has num_stats, summ_freq, stats
// and suffix, with the context's one state overlaying summ_freq when it has one symbol.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "codec/ppmd_alloc.hpp"
#include "io/io.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTRAVON_PPMD_AVX2 1
#endif

namespace kestravon::codec::ppmd {

constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7, kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::uint32_t kTop = 1u << 24;

inline constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
inline constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// The structures overlay raw model memory, hence may_alias.
struct __attribute__((may_alias)) State {
    std::uint8_t symbol, freq;
    std::uint16_t succ_lo, succ_hi;
};
static_assert(sizeof(State) == 6);

inline std::uint32_t successor(const State* s) { return s->succ_lo | (std::uint32_t(s->succ_hi) << 16); }
inline void set_successor(State* s, std::uint32_t v) {
    s->succ_lo = static_cast<std::uint16_t>(v);
    s->succ_hi = static_cast<std::uint16_t>(v >> 16);
}

// Secondary escape estimation: an adaptive escape frequency.
struct See {
    std::uint16_t summ;
    std::uint8_t shift, count;
    void update() {
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<std::uint16_t>(summ << 1);
            count = static_cast<std::uint8_t>(3 << shift++);
        }
    }
};

// The probability of a binary context's symbol after it was decoded, and after an escape.
inline void bin_hit(std::uint16_t& p) {
    p = static_cast<std::uint16_t>(p + (1 << kIntBits) - ((p + (1 << (kPeriodBits - 2))) >> kPeriodBits));
}
inline void bin_miss(std::uint16_t& p) { p = static_cast<std::uint16_t>(p - ((p + (1 << (kPeriodBits - 2))) >> kPeriodBits)); }

// The binary contexts' index by the suffix's symbol count, the same in both variants.
constexpr void fill_ns2bsindx(std::uint8_t (&t)[256]) {
    t[0] = 0;
    t[1] = 2;
    for (unsigned i = 2; i < 11; ++i) t[i] = 4;
    for (unsigned i = 11; i < 256; ++i) t[i] = 6;
}

// The running sums after an escape: cum[k] is the sum of the frequencies of the states
// 0..k whose symbol `mask` keeps (0xFF kept, 0 masked); returns the sum over all `total`.
inline std::uint32_t unmasked_sums_scalar(const State* st, unsigned total, const std::uint8_t* mask, std::uint32_t* cum,
                                          unsigned k, std::uint32_t hi) {
    for (; k + 4 <= total; k += 4) {
        const std::uint32_t h0 = hi + (st[k].freq & mask[st[k].symbol]);
        const std::uint32_t h1 = h0 + (st[k + 1].freq & mask[st[k + 1].symbol]);
        const std::uint32_t h2 = h1 + (st[k + 2].freq & mask[st[k + 2].symbol]);
        hi = h2 + (st[k + 3].freq & mask[st[k + 3].symbol]);
        cum[k] = h0;
        cum[k + 1] = h1;
        cum[k + 2] = h2;
        cum[k + 3] = hi;
    }
    for (; k != total; ++k) {
        hi += st[k].freq & mask[st[k].symbol];
        cum[k] = hi;
    }
    return hi;
}

#ifdef KESTRAVON_PPMD_AVX2
inline bool have_avx2() {
    static const bool v = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return v;
}

// The same, eight states a step: the mask becomes a 256-bit set looked up in registers, and
// the sums of each step are formed by shifts.
[[gnu::target("avx2")]] inline std::uint32_t unmasked_sums_avx2(const State* st, unsigned total, const std::uint8_t* mask,
                                                                std::uint32_t* cum) {
    alignas(32) std::uint32_t words[8];
    for (unsigned i = 0; i < 8; ++i)
        words[i] = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 32 * i))));
    const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
    // Eight 6-byte states are 48 bytes: each 16-byte third gives the symbol and frequency bytes
    // of the states that lie in it, to their place among eight 16-bit pairs.
    const __m128i take0 = _mm_setr_epi8(0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i take1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15, -1, -1, -1, -1);
    const __m128i take2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 10, 11);
    const __m256i low8 = _mm256_set1_epi32(0xFF), low5 = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
    const __m256i upper = _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1);
    const __m256i third = _mm256_setr_epi32(0, 0, 0, 0, 3, 3, 3, 3), last = _mm256_set1_epi32(7);
    __m256i carry = _mm256_setzero_si256();
    const auto* b = reinterpret_cast<const std::uint8_t*>(st);
    unsigned k = 0;
    for (; k + 8 <= total; k += 8, b += 48) {
        const __m128i p0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), take0);
        const __m128i p1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)), take1);
        const __m128i p2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32)), take2);
        const __m256i v = _mm256_cvtepu16_epi32(_mm_or_si128(_mm_or_si128(p0, p1), p2));
        const __m256i sym = _mm256_and_si256(v, low8);
        const __m256i freq = _mm256_srli_epi32(v, 8);
        const __m256i word = _mm256_permutevar8x32_epi32(bits, _mm256_srli_epi32(sym, 5));
        const __m256i keep = _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(sym, low5)), one);
        __m256i x = _mm256_and_si256(freq, _mm256_sub_epi32(_mm256_setzero_si256(), keep));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
        x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
        x = _mm256_add_epi32(x, _mm256_and_si256(_mm256_permutevar8x32_epi32(x, third), upper));
        x = _mm256_add_epi32(x, carry);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cum + k), x);
        carry = _mm256_permutevar8x32_epi32(x, last);
    }
    const std::uint32_t hi = k ? cum[k - 1] : 0;
    return unmasked_sums_scalar(st, total, mask, cum, k, hi);
}
#endif

inline std::uint32_t unmasked_sums(const State* st, unsigned total, const std::uint8_t* mask, std::uint32_t* cum) {
#ifdef KESTRAVON_PPMD_AVX2
    if (total >= 16 && have_avx2()) return unmasked_sums_avx2(st, total, mask, cum);
#endif
    return unmasked_sums_scalar(st, total, mask, cum, 0, 0);
}

template <class Model, class Context>
class ModelBase : public SubAllocator<Model> {
public:
    void init() {
        self().restart();
        dummy_see_.shift = kPeriodBits;
        dummy_see_.summ = 0;
        dummy_see_.count = 64;
    }

protected:
    ModelBase(std::uint32_t size, unsigned order, bool huge) : SubAllocator<Model>(size, huge), max_order_(order) {}

    Context* ctx(std::uint32_t r) const { return reinterpret_cast<Context*>(this->base() + r); }
    State* stats(const Context* c) const { return reinterpret_cast<State*>(this->base() + c->stats); }
    Context* suffix(const Context* c) const { return ctx(c->suffix); }
    static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }

    // The first half of a restart: empty memory, the order-0 context of all 256 symbols at
    // the top, each seen once. The caller sets the context's count and flags.
    Context* restart_root() {
        this->reset_units();
        order_fall_ = max_order_;
        run_length_ = init_rl_ = -static_cast<int>(max_order_ < 12 ? max_order_ : 12) - 1;
        prev_success_ = 0;

        this->hi_unit_ -= kUnit;
        min_ctx_ = max_ctx_ = reinterpret_cast<Context*>(this->hi_unit_);
        min_ctx_->suffix = 0;
        min_ctx_->summ_freq = 256 + 1;
        found_ = reinterpret_cast<State*>(this->lo_unit_);
        this->lo_unit_ += this->u2b(256 / 2);
        min_ctx_->stats = this->ref(found_);
        for (unsigned i = 0; i < 256; ++i) {
            found_[i].symbol = static_cast<std::uint8_t>(i);
            found_[i].freq = 1;
            set_successor(&found_[i], 0);
        }
        return min_ctx_;
    }

    // The symbol at `found_` (not the first of its context) was decoded.
    [[gnu::always_inline]] void update1() {
        State* s = found_;
        s->freq = static_cast<std::uint8_t>(s->freq + 4);
        min_ctx_->summ_freq = static_cast<std::uint16_t>(min_ctx_->summ_freq + 4);
        if (s[0].freq > s[-1].freq) {
            std::swap(s[0], s[-1]);
            found_ = --s;
            if (s->freq > kMaxFreq) self().rescale();
        }
        self().next_context();
    }

    // The first half of rescaling `min_ctx_`, whose states are `last + 1`: `found_` moves to
    // the front, every frequency is halved (rounding up outside the deepest order) and the
    // states stay sorted. Returns the last state; `esc_freq` is left at the escape's share,
    // `sum_freq` at the halved sum.
    State* halve_stats(unsigned last, unsigned& esc_freq, unsigned& sum_freq) {
        State* st = stats(min_ctx_);
        State* s = found_;
        {
            State tmp = *s;
            for (; s != st; --s) s[0] = s[-1];
            *s = tmp;
        }
        esc_freq = min_ctx_->summ_freq - s->freq;
        s->freq = static_cast<std::uint8_t>(s->freq + 4);
        unsigned adder = order_fall_ != 0;
        s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
        sum_freq = s->freq;

        unsigned i = last;
        do {
            esc_freq -= (++s)->freq;
            s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
            sum_freq += s->freq;
            if (s[0].freq > s[-1].freq) {
                State* s1 = s;
                State tmp = *s1;
                do s1[0] = s1[-1];
                while (--s1 != st && tmp.freq > s1[-1].freq);
                *s1 = tmp;
            }
        } while (--i);
        return s;
    }

    // What decode_in_context returns when the context's escape was decoded.
    static constexpr int kEscaped = -3;

    // A fresh, empty set of masked symbols.
    void new_mask() { std::memset(masked_, 0xFF, sizeof masked_); }

    // Decodes in `min_ctx_`, a context of `last + 1` states: the byte, -2 for damaged data, or
    // kEscaped with the context's symbols masked.
    template <class RangeDecoder>
    [[gnu::always_inline]] int decode_in_context(RangeDecoder& rc, unsigned last) {
        State* s = stats(min_ctx_);
        std::uint32_t count = rc.threshold(min_ctx_->summ_freq);
        std::uint32_t hi = s->freq;
        if (count < hi) {
            rc.decode(0, s->freq);
            found_ = s;
            std::uint8_t sym = s->symbol;
            self().update1_0();
            return sym;
        }
        prev_success_ = 0;
        unsigned i = last;
        do {
            if ((hi += (++s)->freq) > count) {
                rc.decode(hi - s->freq, s->freq);
                found_ = s;
                std::uint8_t sym = s->symbol;
                update1();
                return sym;
            }
        } while (--i);
        if (count >= min_ctx_->summ_freq) return -2;
        rc.decode(hi, min_ctx_->summ_freq - hi);
        new_mask();
        masked_[s->symbol] = 0;
        i = last;
        do masked_[(--s)->symbol] = 0;
        while (--i);
        return kEscaped;
    }

    // Decodes after an escape from `min_ctx_`: shorter contexts are tried in turn, leaving
    // out the masked symbols. The next byte, -1 at the end mark, -2 for damaged data.
    template <class RangeDecoder>
    [[gnu::always_inline]] int decode_escaped(RangeDecoder& rc) {
        for (;;) {
            // cum[k]: the frequencies of the unmasked states up to and including state k. It
            // grows at unmasked states only, so the first state whose sum passes the count is
            // an unmasked one and a binary search finds it.
            std::uint32_t cum[256];
            const unsigned num_masked = min_ctx_->num_stats;
            do {
                ++order_fall_;
                if (!min_ctx_->suffix) return -1;
                min_ctx_ = suffix(min_ctx_);
            } while (min_ctx_->num_stats == num_masked);
            State* const st = stats(min_ctx_);
            const unsigned total = Model::num_states(min_ctx_);
            if (total > 256) return -2;
            std::uint32_t hi = unmasked_sums(st, total, masked_, cum);
            std::uint32_t freq_sum;
            See* see = self().make_esc_freq(num_masked, &freq_sum);
            freq_sum += hi;
            std::uint32_t count = rc.threshold(freq_sum);
            if (count < hi) {
                // The first k with cum[k] > count: it lies in [lo, lo + len].
                unsigned lo = 0, len = total;
                while (len > 1) {
                    const unsigned half = len / 2;
                    lo = cum[lo + half] <= count ? lo + half : lo;
                    len -= half;
                }
                lo += cum[lo] <= count;
                State* s = st + lo;
                rc.decode(cum[lo] - s->freq, s->freq);
                see->update();
                found_ = s;
                std::uint8_t sym = s->symbol;
                self().update2();
                return sym;
            }
            if (count >= freq_sum) return -2;
            rc.decode(hi, freq_sum - hi);
            see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
            for (unsigned k = 0; k != total; ++k) masked_[st[k].symbol] = 0;
        }
    }

    unsigned max_order_;
    Context *min_ctx_ = nullptr, *max_ctx_ = nullptr;
    State* found_ = nullptr;
    unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0;
    int run_length_ = 0, init_rl_ = 0;
    See dummy_see_{};
    // The symbols ruled out while decoding one symbol: 0 for those, 0xFF for the others.
    std::uint8_t masked_[256] = {};

private:
    Model& self() { return static_cast<Model&>(*this); }
};

// A PPMd stream as a reader: `size` bytes when it is known, else up to the end mark. Damaged
// or truncated data is an error from read().
template <class Model, class RangeDecoder>
class Decoder final : public io::Reader {
public:
    template <class... ModelArgs>
    Decoder(std::unique_ptr<io::Reader> in, std::optional<std::uint64_t> size, ModelArgs... args)
        : in_(std::move(in)), rc_(in_), model_(args...), sized_(size.has_value()), left_(size.value_or(0)) {}
    bool ok() const { return model_.ok(); }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(*failed_);
        if (done_ || out.empty()) return 0;
        if (sized_ && left_ == 0) return 0;
        if (!started_) {
            started_ = true;
            if (!rc_.init()) return fail(damaged());
            model_.init();
        }
        std::size_t n = out.size();
        if (sized_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        std::uint8_t* o = out.data();
        std::size_t i = 0;
        for (; i < n; ++i) {
            int sym = model_.decode_symbol(rc_);
            if (sym < 0) {
                if (sym == -1 && !sized_) {
                    done_ = true;
                    break;
                }
                return fail(sym == -1 ? IoError::msg("PPMd data is damaged: end mark before the end of the data") : damaged());
            }
            o[i] = static_cast<std::uint8_t>(sym);
        }
        if (in_.error()) return fail(*in_.error());
        if (in_.overrun()) return fail(IoError::unexpected_eof());
        if (rc_.broken()) return fail(damaged());
        if (sized_) left_ -= i;
        return i;
    }

private:
    static IoError damaged() { return IoError::msg("PPMd data is damaged"); }
    io::IoResult<std::size_t> fail(IoError e) {
        failed_ = e;
        return io::io_fail(std::move(e));
    }
    ByteIn in_;
    RangeDecoder rc_;
    Model model_;
    bool sized_;
    std::uint64_t left_;
    bool started_ = false, done_ = false;
    std::optional<IoError> failed_;
};

}  // namespace kestravon::codec::ppmd
