// PPMd variant H decoding, as the 7z PPMd coder uses it.
//
// The model lives in one block of memory addressed by 32-bit offsets: the text area
// grows up from the bottom, contexts and state tables are carved out of 12-byte units
// from the top, and free units go to per-size free lists. Every decision that changes
// the model (which unit is taken, when the model restarts because memory ran out) must
// match the encoder's exactly, since the statistics depend on it.
#include "codec/ppmd7.hpp"
#include "codec/ppmd_alloc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace kestravon::codec {
namespace {

constexpr unsigned kMinOrder = 2, kMaxOrder = 64;
constexpr std::uint32_t kMinMemory = 1u << 11;
using ppmd::ByteIn;
using ppmd::kNumIndexes;
using ppmd::kUnit;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7, kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::uint32_t kTop = 1u << 24;

constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// The structures overlay raw model memory, hence may_alias.
struct __attribute__((may_alias)) State {
    std::uint8_t symbol, freq;
    std::uint16_t succ_lo, succ_hi;
};
static_assert(sizeof(State) == 6);

struct __attribute__((may_alias)) Context {
    std::uint16_t num_stats, summ_freq;
    std::uint32_t stats, suffix;
};
static_assert(sizeof(Context) == kUnit);

// A free block while the free lists are being merged.
struct __attribute__((may_alias)) Node {
    std::uint16_t stamp, nu;
    std::uint32_t next, prev;
};
static_assert(sizeof(Node) == kUnit);

struct __attribute__((may_alias)) Ref {
    std::uint32_t v;
};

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

inline std::uint32_t successor(const State* s) { return s->succ_lo | (std::uint32_t(s->succ_hi) << 16); }
inline void set_successor(State* s, std::uint32_t v) {
    s->succ_lo = static_cast<std::uint16_t>(v);
    s->succ_hi = static_cast<std::uint16_t>(v >> 16);
}
inline State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }

struct Tables {
    std::uint8_t ns2indx[256];
    std::uint8_t ns2bsindx[256];
    std::uint8_t hb2flag[256];
    constexpr Tables() : ns2indx(), ns2bsindx(), hb2flag() {
        ns2bsindx[0] = 0;
        ns2bsindx[1] = 2;
        for (unsigned i = 2; i < 11; ++i) ns2bsindx[i] = 4;
        for (unsigned i = 11; i < 256; ++i) ns2bsindx[i] = 6;
        unsigned i = 0;
        for (; i < 3; ++i) ns2indx[i] = static_cast<std::uint8_t>(i);
        for (unsigned m = i, step = 1; i < 256; ++i) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--step == 0) step = ++m - 2;
        }
        for (unsigned j = 0; j < 256; ++j) hb2flag[j] = j < 0x40 ? 0 : 8;
    }
};
constexpr Tables kTables;

// The 7z flavour of the range decoder: a leading zero byte, then 32 bits of code.
class RangeDecoder {
public:
    explicit RangeDecoder(ByteIn& in) : in_(in) {}
    bool init() {
        code_ = 0;
        range_ = 0xFFFFFFFF;
        if (in_.get() != 0) return false;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.get();
        return code_ < 0xFFFFFFFF;
    }
    std::uint32_t threshold(std::uint32_t total) { return code_ / (range_ /= total); }
    void decode(std::uint32_t start, std::uint32_t size) {
        code_ -= start * range_;
        range_ *= size;
        normalize();
    }
    unsigned bit(std::uint32_t size0, std::uint32_t total) {
        std::uint32_t bound = (range_ / total) * size0;
        unsigned b;
        if (code_ < bound) {
            b = 0;
            range_ = bound;
        } else {
            b = 1;
            code_ -= bound;
            range_ -= bound;
        }
        normalize();
        return b;
    }

private:
    void normalize() {
        if (range_ < kTop) {
            code_ = (code_ << 8) | in_.get();
            range_ <<= 8;
            if (range_ < kTop) {
                code_ = (code_ << 8) | in_.get();
                range_ <<= 8;
            }
        }
    }
    ByteIn& in_;
    std::uint32_t range_ = 0, code_ = 0;
};

// The allocation of units is SubAllocator's; a free block here holds only the link to the
// next one, and merging marks free blocks by a zero first half-word.
class Model : public ppmd::SubAllocator<Model> {
    friend class ppmd::SubAllocator<Model>;

public:
    Model(std::uint32_t size, unsigned order) : SubAllocator(size), max_order_(order) {}
    void init() {
        restart();
        dummy_see_.shift = kPeriodBits;
        dummy_see_.summ = 0;
        dummy_see_.count = 64;
    }

    // Returns the next byte, -1 at the end mark, -2 for damaged data.
    int decode_symbol(RangeDecoder& rc);

private:
    Context* ctx(std::uint32_t r) const { return reinterpret_cast<Context*>(base() + r); }
    State* stats(const Context* c) const { return reinterpret_cast<State*>(base() + c->stats); }
    Context* suffix(const Context* c) const { return ctx(c->suffix); }
    Node* node(std::uint32_t r) const { return reinterpret_cast<Node*>(base() + r); }

    void insert_node(void* p, unsigned indx) {
        reinterpret_cast<Ref*>(p)->v = free_list_[indx];
        free_list_[indx] = ref(p);
    }
    void* remove_node(unsigned indx) {
        Ref* n = reinterpret_cast<Ref*>(base() + free_list_[indx]);
        free_list_[indx] = n->v;
        return n;
    }
    void glue_free_blocks();

    void restart();
    Context* create_successors(bool skip);
    void update_model();
    void rescale();
    See* make_esc_freq(unsigned num_masked, std::uint32_t* esc_freq);
    void next_context() {
        Context* c = ctx(successor(found_));
        if (order_fall_ == 0 && reinterpret_cast<std::uint8_t*>(c) > text_)
            min_ctx_ = max_ctx_ = c;
        else
            update_model();
    }
    void update1() {
        State* s = found_;
        s->freq = static_cast<std::uint8_t>(s->freq + 4);
        min_ctx_->summ_freq = static_cast<std::uint16_t>(min_ctx_->summ_freq + 4);
        if (s[0].freq > s[-1].freq) {
            std::swap(s[0], s[-1]);
            found_ = --s;
            if (s->freq > kMaxFreq) rescale();
        }
        next_context();
    }
    void update1_0() {
        prev_success_ = 2u * found_->freq > min_ctx_->summ_freq;
        run_length_ += static_cast<int>(prev_success_);
        min_ctx_->summ_freq = static_cast<std::uint16_t>(min_ctx_->summ_freq + 4);
        found_->freq = static_cast<std::uint8_t>(found_->freq + 4);
        if (found_->freq > kMaxFreq) rescale();
        next_context();
    }
    void update_bin() {
        found_->freq = static_cast<std::uint8_t>(found_->freq + (found_->freq < 128 ? 1 : 0));
        prev_success_ = 1;
        ++run_length_;
        next_context();
    }
    void update2() {
        min_ctx_->summ_freq = static_cast<std::uint16_t>(min_ctx_->summ_freq + 4);
        found_->freq = static_cast<std::uint8_t>(found_->freq + 4);
        if (found_->freq > kMaxFreq) rescale();
        run_length_ = init_rl_;
        update_model();
    }

    unsigned max_order_;

    Context *min_ctx_ = nullptr, *max_ctx_ = nullptr;
    State* found_ = nullptr;
    unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, hi_bits_flag_ = 0;
    int run_length_ = 0, init_rl_ = 0;
    std::uint16_t bin_summ_[128][64] = {};
    See see_[25][16] = {};
    See dummy_see_{};
};

void Model::restart() {
    std::memset(free_list_, 0, sizeof free_list_);
    text_ = base() + align_;
    hi_unit_ = text_ + size_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<int>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    hi_unit_ -= kUnit;
    min_ctx_ = max_ctx_ = reinterpret_cast<Context*>(hi_unit_);
    min_ctx_->suffix = 0;
    min_ctx_->num_stats = 256;
    min_ctx_->summ_freq = 256 + 1;
    found_ = reinterpret_cast<State*>(lo_unit_);
    min_ctx_->stats = ref(found_);
    lo_unit_ += u2b(256 / 2);
    for (unsigned i = 0; i < 256; ++i) {
        found_[i].symbol = static_cast<std::uint8_t>(i);
        found_[i].freq = 1;
        set_successor(&found_[i], 0);
    }
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k) {
            auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
        }
    for (unsigned i = 0; i < 25; ++i)
        for (unsigned k = 0; k < 16; ++k) {
            See& s = see_[i][k];
            s.shift = kPeriodBits - 4;
            s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
            s.count = 4;
        }
}

// Merges adjacent free blocks and refills the free lists from the merged runs. Free
// blocks are told from used units by a zero first half-word: contexts start with a
// non-zero count and state tables with a symbol and a non-zero frequency.
void Model::glue_free_blocks() {
    const std::uint32_t head = align_ + size_;
    std::uint32_t n = head;
    glue_count_ = 255;

    // One doubly linked list of every free block.
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        auto nu = static_cast<std::uint16_t>(i2u(i));
        std::uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next) {
            Node* nd = node(next);
            std::uint32_t after = reinterpret_cast<Ref*>(nd)->v;
            nd->next = n;
            node(n)->prev = next;
            n = next;
            next = after;
            nd->stamp = 0;
            nd->nu = nu;
        }
    }
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 1;

    while (n != head) {
        Node* nd = node(n);
        std::uint32_t nu = nd->nu;
        for (;;) {
            Node* nd2 = nd + nu;
            nu += nd2->nu;
            if (nd2->stamp != 0 || nu >= 0x10000) break;
            node(nd2->prev)->next = nd2->next;
            node(nd2->next)->prev = nd2->prev;
            nd->nu = static_cast<std::uint16_t>(nu);
        }
        n = nd->next;
    }

    for (n = node(head)->next; n != head;) {
        Node* nd = node(n);
        std::uint32_t next = nd->next;
        unsigned nu = nd->nu;
        for (; nu > 128; nu -= 128, nd += 128) insert_node(nd, kNumIndexes - 1);
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            unsigned k = i2u(--i);
            insert_node(nd + k, nu - k - 1);
        }
        insert_node(nd, i);
        n = next;
    }
}

Context* Model::create_successors(bool skip) {
    Context* c = min_ctx_;
    const std::uint32_t up_branch = successor(found_);
    State* ps[kMaxOrder + 1];
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;
    while (c->suffix) {
        c = suffix(c);
        State* s;
        if (c->num_stats != 1) {
            for (s = stats(c); s->symbol != found_->symbol; ++s) {}
        } else {
            s = one_state(c);
        }
        std::uint32_t succ = successor(s);
        if (succ != up_branch) {
            c = ctx(succ);
            if (num_ps == 0) return c;
            break;
        }
        if (num_ps > kMaxOrder) return nullptr;
        ps[num_ps++] = s;
    }

    State up;
    up.symbol = base()[up_branch];
    set_successor(&up, up_branch + 1);
    if (c->num_stats == 1) {
        up.freq = one_state(c)->freq;
    } else {
        State* s;
        for (s = stats(c); s->symbol != up.symbol; ++s) {}
        std::uint32_t cf = s->freq - 1u;
        std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
        up.freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }

    do {
        Context* c1;
        if (hi_unit_ != lo_unit_) {
            hi_unit_ -= kUnit;
            c1 = reinterpret_cast<Context*>(hi_unit_);
        } else if (free_list_[0]) {
            c1 = static_cast<Context*>(remove_node(0));
        } else {
            c1 = static_cast<Context*>(alloc_units_rare(0));
            if (!c1) return nullptr;
        }
        c1->num_stats = 1;
        *one_state(c1) = up;
        c1->suffix = ref(c);
        set_successor(ps[--num_ps], ref(c1));
        c = c1;
    } while (num_ps != 0);
    return c;
}

void Model::update_model() {
    std::uint32_t f_succ = successor(found_);
    if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix) {
        Context* c = suffix(min_ctx_);
        if (c->num_stats == 1) {
            State* s = one_state(c);
            if (s->freq < 32) ++s->freq;
        } else {
            State* s = stats(c);
            if (s->symbol != found_->symbol) {
                do ++s;
                while (s->symbol != found_->symbol);
                if (s[0].freq >= s[-1].freq) {
                    std::swap(s[0], s[-1]);
                    --s;
                }
            }
            if (s->freq < kMaxFreq - 9) {
                s->freq = static_cast<std::uint8_t>(s->freq + 2);
                c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
            }
        }
    }

    if (order_fall_ == 0) {
        min_ctx_ = max_ctx_ = create_successors(true);
        if (!min_ctx_) {
            restart();
            return;
        }
        set_successor(found_, ref(min_ctx_));
        return;
    }

    *text_++ = found_->symbol;
    std::uint32_t succ = ref(text_);
    if (text_ >= units_start_) {
        restart();
        return;
    }

    if (f_succ) {
        // A successor at or below the text pointer is raw text: the context is still to be built.
        if (f_succ <= succ) {
            Context* cs = create_successors(false);
            if (!cs) {
                restart();
                return;
            }
            f_succ = ref(cs);
        }
        if (--order_fall_ == 0) {
            succ = f_succ;
            text_ -= (max_ctx_ != min_ctx_);
        }
    } else {
        set_successor(found_, succ);
        f_succ = ref(min_ctx_);
    }

    const unsigned ns = min_ctx_->num_stats;
    const std::uint32_t s0 = min_ctx_->summ_freq - ns - (found_->freq - 1u);

    for (Context* c = max_ctx_; c != min_ctx_; c = suffix(c)) {
        unsigned ns1 = c->num_stats;
        if (ns1 != 1) {
            if ((ns1 & 1) == 0) {
                unsigned old_nu = ns1 >> 1;
                unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    void* p = alloc_units(i + 1);
                    if (!p) {
                        restart();
                        return;
                    }
                    void* old = stats(c);
                    std::memcpy(p, old, u2b(old_nu));
                    insert_node(old, i);
                    c->stats = ref(p);
                }
            }
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                                      2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
        } else {
            State* s = static_cast<State*>(alloc_units(0));
            if (!s) {
                restart();
                return;
            }
            *s = *one_state(c);
            c->stats = ref(s);
            if (s->freq < kMaxFreq / 4 - 1)
                s->freq = static_cast<std::uint8_t>(s->freq << 1);
            else
                s->freq = kMaxFreq - 4;
            c->summ_freq = static_cast<std::uint16_t>(s->freq + init_esc_ + (ns > 3));
        }
        std::uint32_t cf = 2 * std::uint32_t(found_->freq) * (c->summ_freq + 6u);
        std::uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
        }
        State* s = stats(c) + ns1;
        set_successor(s, succ);
        s->symbol = found_->symbol;
        s->freq = static_cast<std::uint8_t>(cf);
        c->num_stats = static_cast<std::uint16_t>(ns1 + 1);
    }
    max_ctx_ = min_ctx_ = ctx(f_succ);
}

void Model::rescale() {
    State* st = stats(min_ctx_);
    State* s = found_;
    {
        State tmp = *s;
        for (; s != st; --s) s[0] = s[-1];
        *s = tmp;
    }
    unsigned esc_freq = min_ctx_->summ_freq - s->freq;
    s->freq = static_cast<std::uint8_t>(s->freq + 4);
    unsigned adder = order_fall_ != 0;
    s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
    unsigned sum_freq = s->freq;

    unsigned i = min_ctx_->num_stats - 1u;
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

    if (s->freq == 0) {
        unsigned num_stats = min_ctx_->num_stats;
        do ++i;
        while ((--s)->freq == 0);
        esc_freq += i;
        min_ctx_->num_stats = static_cast<std::uint16_t>(min_ctx_->num_stats - i);
        if (min_ctx_->num_stats == 1) {
            State tmp = *st;
            do {
                tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
                esc_freq >>= 1;
            } while (esc_freq > 1);
            insert_node(st, u2i((num_stats + 1) >> 1));
            *(found_ = one_state(min_ctx_)) = tmp;
            return;
        }
        unsigned n0 = (num_stats + 1) >> 1, n1 = (min_ctx_->num_stats + 1u) >> 1;
        if (n0 != n1) min_ctx_->stats = ref(shrink_units(st, n0, n1));
    }
    min_ctx_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    found_ = stats(min_ctx_);
}

See* Model::make_esc_freq(unsigned num_masked, std::uint32_t* esc_freq) {
    const unsigned ns = min_ctx_->num_stats;
    const unsigned non_masked = ns - num_masked;
    if (ns == 256) {
        *esc_freq = 1;
        return &dummy_see_;
    }
    See* see = see_[kTables.ns2indx[non_masked - 1]] + (non_masked < unsigned(suffix(min_ctx_)->num_stats) - ns) +
               2 * unsigned(min_ctx_->summ_freq < 11 * ns) + 4 * unsigned(num_masked > non_masked) + hi_bits_flag_;
    unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    *esc_freq = r + (r == 0);
    return see;
}

int Model::decode_symbol(RangeDecoder& rc) {
    std::uint8_t masked[256];
    if (min_ctx_->num_stats != 1) {
        State* s = stats(min_ctx_);
        std::uint32_t count = rc.threshold(min_ctx_->summ_freq);
        std::uint32_t hi = s->freq;
        if (count < hi) {
            rc.decode(0, s->freq);
            found_ = s;
            std::uint8_t sym = s->symbol;
            update1_0();
            return sym;
        }
        prev_success_ = 0;
        unsigned i = min_ctx_->num_stats - 1u;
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
        hi_bits_flag_ = kTables.hb2flag[found_->symbol];
        rc.decode(hi, min_ctx_->summ_freq - hi);
        std::memset(masked, 0, sizeof masked);
        masked[s->symbol] = 1;
        i = min_ctx_->num_stats - 1u;
        do masked[(--s)->symbol] = 1;
        while (--i);
    } else {
        State* os = one_state(min_ctx_);
        std::uint16_t* prob =
            &bin_summ_[os->freq - 1u][prev_success_ + kTables.ns2bsindx[suffix(min_ctx_)->num_stats - 1u] +
                                      (hi_bits_flag_ = kTables.hb2flag[found_->symbol]) + 2 * kTables.hb2flag[os->symbol] +
                                      ((run_length_ >> 26) & 0x20)];
        if (rc.bit(*prob, kBinScale) == 0) {
            *prob = static_cast<std::uint16_t>(*prob + (1 << kIntBits) - ((*prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
            found_ = os;
            std::uint8_t sym = os->symbol;
            update_bin();
            return sym;
        }
        *prob = static_cast<std::uint16_t>(*prob - ((*prob + (1 << (kPeriodBits - 2))) >> kPeriodBits));
        init_esc_ = kExpEscape[*prob >> 10];
        std::memset(masked, 0, sizeof masked);
        masked[os->symbol] = 1;
        prev_success_ = 0;
    }
    for (;;) {
        State* ps[256];
        const unsigned num_masked = min_ctx_->num_stats;
        do {
            ++order_fall_;
            if (!min_ctx_->suffix) return -1;
            min_ctx_ = suffix(min_ctx_);
        } while (min_ctx_->num_stats == num_masked);
        std::uint32_t hi = 0;
        State* s = stats(min_ctx_);
        unsigned n = 0;
        const unsigned num = min_ctx_->num_stats - num_masked;
        if (num > 256) return -2;
        for (; n != num; ++s) {
            if (masked[s->symbol]) continue;
            hi += s->freq;
            ps[n++] = s;
        }
        std::uint32_t freq_sum;
        See* see = make_esc_freq(num_masked, &freq_sum);
        freq_sum += hi;
        std::uint32_t count = rc.threshold(freq_sum);
        if (count < hi) {
            State** pps = ps;
            for (hi = 0; (hi += (*pps)->freq) <= count; ++pps) {}
            s = *pps;
            rc.decode(hi - s->freq, s->freq);
            see->update();
            found_ = s;
            std::uint8_t sym = s->symbol;
            update2();
            return sym;
        }
        if (count >= freq_sum) return -2;
        rc.decode(hi, freq_sum - hi);
        see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
        do masked[ps[--n]->symbol] = 1;
        while (n != 0);
    }
}

class Ppmd7Decoder final : public io::Reader {
public:
    Ppmd7Decoder(std::unique_ptr<io::Reader> in, std::uint32_t mem, unsigned order, std::uint64_t size)
        : in_(std::move(in)), rc_(in_), model_(mem, order), left_(size) {}
    bool ok() const { return model_.ok(); }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return io::io_fail(*failed_);
        if (left_ == 0 || out.empty()) return 0;
        if (!started_) {
            started_ = true;
            if (!rc_.init()) return fail(damaged());
            model_.init();
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        std::uint8_t* o = out.data();
        for (std::size_t i = 0; i < n; ++i) {
            int sym = model_.decode_symbol(rc_);
            if (sym < 0) return fail(sym == -1 ? IoError::msg("PPMd data is damaged: end mark before the end of the data") : damaged());
            o[i] = static_cast<std::uint8_t>(sym);
        }
        if (in_.error()) return fail(*in_.error());
        if (in_.overrun()) return fail(IoError::unexpected_eof());
        left_ -= n;
        return n;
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
    std::uint64_t left_;
    bool started_ = false;
    std::optional<IoError> failed_;
};

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> ppmd7_decoder(std::unique_ptr<io::Reader> in, std::span<const std::uint8_t> props,
                                                        std::uint64_t unpack_size) {
    if (props.size() != 5) return io::io_fail(IoError::msg("invalid PPMd properties"));
    unsigned order = props[0];
    std::uint32_t mem = props[1] | (std::uint32_t(props[2]) << 8) | (std::uint32_t(props[3]) << 16) | (std::uint32_t(props[4]) << 24);
    if (order < kMinOrder || order > kMaxOrder || mem < kMinMemory)
        return io::io_fail(IoError::msg("invalid PPMd properties"));
    if (mem > kPpmdMaxMemory) return io::io_fail(IoError::msg("PPMd model larger than 2 GiB is not supported"));
    auto d = std::make_unique<Ppmd7Decoder>(std::move(in), mem, order, unpack_size);
    if (!d->ok()) return io::io_fail(IoError::os(ENOMEM));
    return std::unique_ptr<io::Reader>(std::move(d));
}

}  // namespace kestravon::codec
