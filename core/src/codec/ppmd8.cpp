// PPMd variant I (revision 1) decoding, as ZIP method 98 uses it.
//
// Same memory scheme as variant H (see ppmd7.cpp): one block addressed by 32-bit offsets,
// text growing up from the bottom, 12-byte units from the top. Variant I differs in its
// statistics (binary contexts keyed by the symbol-count class, SEE keyed by context flags)
// and in what happens when memory runs out: besides restarting, the model can be cut down
// to its most useful half and go on. Its range coder is the carry-less one.
#include "codec/ppmd8.hpp"
#include "codec/ppmd_model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/ppmd7.hpp"

namespace kestravon::codec {
namespace {

constexpr unsigned kMinOrder = 2, kMaxOrder = 16;
using ppmd::ByteIn;
using ppmd::kBinScale;
using ppmd::kExpEscape;
using ppmd::kInitBinEsc;
using ppmd::kMaxFreq;
using ppmd::kNumIndexes;
using ppmd::kPeriodBits;
using ppmd::kTop;
using ppmd::kUnit;
using ppmd::See;
using ppmd::State;
using ppmd::set_successor;
using ppmd::successor;
constexpr std::uint32_t kBot = 1u << 15;
constexpr std::uint32_t kEmptyNode = 0xFFFFFFFF;
constexpr unsigned kRestoreRestart = 0, kRestoreCutOff = 1;

// `num_stats` is the number of symbols minus one; 0 marks a binary context.
struct __attribute__((may_alias)) Context {
    std::uint8_t num_stats, flags;
    std::uint16_t summ_freq;
    std::uint32_t stats, suffix;
};
static_assert(sizeof(Context) == kUnit);

struct __attribute__((may_alias)) Node {
    std::uint32_t stamp, next, nu;
};
static_assert(sizeof(Node) == kUnit);

inline std::uint8_t high_flag(std::uint8_t sym) { return sym >= 0x40 ? 0x08 : 0; }

struct Tables {
    std::uint8_t ns2indx[260];
    std::uint8_t ns2bsindx[256];
    constexpr Tables() : ns2indx(), ns2bsindx() {
        ppmd::fill_ns2bsindx(ns2bsindx);
        unsigned i = 0;
        for (; i < 5; ++i) ns2indx[i] = static_cast<std::uint8_t>(i);
        for (unsigned m = i, step = 1; i < 260; ++i) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--step == 0) step = ++m - 4;
        }
    }
};
constexpr Tables kTables;

// The carry-less range decoder; `code_` is kept relative to `low_`.
class RangeDecoder {
public:
    explicit RangeDecoder(ByteIn& in) : in_(in) {}
    bool init() {
        low_ = 0;
        range_ = 0xFFFFFFFF;
        code_ = 0;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in_.get();
        return code_ < 0xFFFFFFFF;
    }
    std::uint32_t threshold(std::uint32_t total) {
        range_ /= total;
        // A sound stream never gets here with a total above the range.
        if (range_ == 0) {
            broken_ = true;
            range_ = 1;
        }
        return code_ / range_;
    }
    // code / range < size0 without the division: range is below 2^18 here and size0 below 2^14.
    bool bin_below(std::uint32_t size0) {
        range_ >>= 14;
        return code_ < size0 * range_;
    }
    [[gnu::always_inline]] void decode(std::uint32_t start, std::uint32_t size) {
        start *= range_;
        low_ += start;
        code_ -= start;
        range_ *= size;
        while ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = (0 - low_) & (kBot - 1)), true))) {
            code_ = (code_ << 8) | in_.get();
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    bool broken() const { return broken_; }

private:
    ByteIn& in_;
    std::uint32_t low_ = 0, range_ = 0, code_ = 0;
    bool broken_ = false;
};

// The allocation of units is SubAllocator's; a free block here carries a stamp, its size and
// the link to the next one, and the free blocks of every class are counted.
class Model : public ppmd::ModelBase<Model, Context> {
    friend class ppmd::SubAllocator<Model>;
    friend class ppmd::ModelBase<Model, Context>;

public:
    Model(std::uint32_t size, unsigned order, unsigned restore, bool huge) : ModelBase(size, order, huge), restore_(restore) {}
    int decode_symbol(RangeDecoder& rc);

    static unsigned num_states(const Context* c) { return c->num_stats + 1u; }

private:
    std::uint8_t* ptr(std::uint32_t r) const { return base() + r; }
    Node* node(std::uint32_t r) const { return reinterpret_cast<Node*>(base() + r); }

    void insert_node(void* p, unsigned indx) {
        Node* n = static_cast<Node*>(p);
        n->stamp = kEmptyNode;
        n->next = free_list_[indx];
        n->nu = i2u(indx);
        free_list_[indx] = ref(p);
        ++stamps_[indx];
    }
    void* remove_node(unsigned indx) {
        Node* n = node(free_list_[indx]);
        free_list_[indx] = n->next;
        --stamps_[indx];
        return n;
    }
    void glue_free_blocks();
    void free_units(void* p, unsigned nu) { insert_node(p, u2i(nu)); }
    void special_free_unit(void* p) {
        if (static_cast<std::uint8_t*>(p) != units_start_)
            insert_node(p, 0);
        else
            units_start_ += kUnit;
    }
    void* move_units_up(void* old_ptr, unsigned nu) {
        unsigned indx = u2i(nu);
        if (static_cast<std::uint8_t*>(old_ptr) > units_start_ + 16 * 1024 || ref(old_ptr) > free_list_[indx]) return old_ptr;
        void* p = remove_node(indx);
        std::memcpy(p, old_ptr, u2b(nu));
        if (static_cast<std::uint8_t*>(old_ptr) != units_start_)
            insert_node(old_ptr, indx);
        else
            units_start_ += u2b(i2u(indx));
        return p;
    }
    void expand_text_area();
    std::uint32_t used_memory() const {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) v += stamps_[i] * i2u(i);
        return size_ - static_cast<std::uint32_t>(hi_unit_ - lo_unit_) - static_cast<std::uint32_t>(units_start_ - text_) - u2b(v);
    }

    void restart();
    void refresh(Context* c, unsigned old_nu, unsigned scale);
    std::uint32_t cut_off(Context* c, unsigned order);
    void restore_model(Context* c1);
    Context* create_successors(bool skip, State* s1, Context* c);
    Context* reduce_order(State* s1, Context* c);
    void update_model();
    void rescale();
    See* make_esc_freq(unsigned num_masked1, std::uint32_t* esc_freq);
    void next_context() {
        Context* c = ctx(successor(found_));
        if (order_fall_ == 0 && reinterpret_cast<std::uint8_t*>(c) >= units_start_) {
            min_ctx_ = max_ctx_ = c;
        } else {
            update_model();
            min_ctx_ = max_ctx_;
        }
    }
    void update1_0() {
        prev_success_ = 2u * found_->freq >= min_ctx_->summ_freq;
        run_length_ += static_cast<int>(prev_success_);
        min_ctx_->summ_freq = static_cast<std::uint16_t>(min_ctx_->summ_freq + 4);
        found_->freq = static_cast<std::uint8_t>(found_->freq + 4);
        if (found_->freq > kMaxFreq) rescale();
        next_context();
    }
    void update_bin() {
        found_->freq = static_cast<std::uint8_t>(found_->freq + (found_->freq < 196 ? 1 : 0));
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
        min_ctx_ = max_ctx_;
    }

    unsigned restore_;
    std::uint32_t stamps_[kNumIndexes] = {};
    std::uint16_t bin_summ_[25][64] = {};
    See see_[24][32] = {};
};

void Model::restart() {
    std::memset(stamps_, 0, sizeof stamps_);
    Context* root = restart_root();
    root->num_stats = 255;
    root->flags = 0;
    for (unsigned i = 0, m = 0; m < 25; ++m) {
        while (kTables.ns2indx[i] == m) ++i;
        for (unsigned k = 0; k < 8; ++k) {
            auto v = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
            for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = v;
        }
    }
    for (unsigned i = 0, m = 0; m < 24; ++m) {
        while (kTables.ns2indx[i + 3] == m + 3) ++i;
        for (unsigned k = 0; k < 32; ++k) {
            See& s = see_[m][k];
            s.shift = kPeriodBits - 4;
            s.summ = static_cast<std::uint16_t>((2 * i + 5) << s.shift);
            s.count = 7;
        }
    }
}

// Merges each free block with the free blocks that follow it in memory, then refills the
// free lists. The order-0 context always holds the top unit, so runs end before it; the
// gap between LoUnit and HiUnit gets a guard stamp.
void Model::glue_free_blocks() {
    std::uint32_t head = 0;
    std::uint32_t* prev = &head;
    glue_count_ = 1 << 13;
    std::memset(stamps_, 0, sizeof stamps_);
    if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 0;

    for (unsigned i = 0; i < kNumIndexes; ++i) {
        std::uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next) {
            Node* nd = node(next);
            if (nd->nu != 0) {
                *prev = next;
                prev = &nd->next;
                for (;;) {
                    Node* nd2 = nd + nd->nu;
                    if (nd2->stamp != kEmptyNode) break;
                    nd->nu += nd2->nu;
                    nd2->nu = 0;
                }
            }
            next = nd->next;
        }
    }
    *prev = 0;

    while (head) {
        Node* nd = node(head);
        head = nd->next;
        if (nd->nu != 0) free_run(nd, nd->nu);
    }
}

// Gives the text area the free blocks that sit right at the bottom of the unit area.
void Model::expand_text_area() {
    std::uint32_t count[kNumIndexes] = {};
    if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 0;
    {
        Node* nd = reinterpret_cast<Node*>(units_start_);
        for (; nd->stamp == kEmptyNode; nd += nd->nu) {
            nd->stamp = 0;
            count[u2i(nd->nu)]++;
        }
        units_start_ = reinterpret_cast<std::uint8_t*>(nd);
    }
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        std::uint32_t* next = &free_list_[i];
        while (count[i] != 0) {
            Node* nd = node(*next);
            while (nd->stamp == 0) {
                *next = nd->next;
                nd = node(*next);
                --stamps_[i];
                if (--count[i] == 0) break;
            }
            next = &nd->next;
        }
    }
}

void Model::refresh(Context* c, unsigned old_nu, unsigned scale) {
    unsigned i = c->num_stats;
    State* s = static_cast<State*>(shrink_units(stats(c), old_nu, (i + 2) >> 1));
    c->stats = ref(s);
    unsigned flags = (c->flags & (0x10 + 0x04 * scale)) + high_flag(s->symbol);
    unsigned esc_freq = c->summ_freq - s->freq;
    s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
    unsigned sum_freq = s->freq;
    do {
        ++s;
        esc_freq -= s->freq;
        s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
        sum_freq += s->freq;
        flags |= high_flag(s->symbol);
    } while (--i);
    c->summ_freq = static_cast<std::uint16_t>(sum_freq + ((esc_freq + scale) >> scale));
    c->flags = static_cast<std::uint8_t>(flags);
}

std::uint32_t Model::cut_off(Context* c, unsigned order) {
    if (c->num_stats == 0) {
        State* s = one_state(c);
        if (ptr(successor(s)) >= units_start_) {
            if (order < max_order_)
                set_successor(s, cut_off(ctx(successor(s)), order + 1));
            else
                set_successor(s, 0);
            if (successor(s) || order <= 9) return ref(c);
        }
        special_free_unit(c);
        return 0;
    }
    unsigned nu = (c->num_stats + 2u) >> 1;
    c->stats = ref(move_units_up(stats(c), nu));
    int i = c->num_stats;
    for (int k = c->num_stats; k >= 0; --k) {
        State* s = stats(c) + k;
        if (ptr(successor(s)) < units_start_) {
            State* s2 = stats(c) + (i--);
            set_successor(s, 0);
            std::swap(*s, *s2);
        } else if (order < max_order_) {
            set_successor(s, cut_off(ctx(successor(s)), order + 1));
        } else {
            set_successor(s, 0);
        }
    }
    if (i != c->num_stats && order) {
        c->num_stats = static_cast<std::uint8_t>(i);
        State* s = stats(c);
        if (i < 0) {
            free_units(s, nu);
            special_free_unit(c);
            return 0;
        }
        if (i == 0) {
            c->flags = static_cast<std::uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
            *one_state(c) = *s;
            free_units(s, nu);
            one_state(c)->freq = static_cast<std::uint8_t>((one_state(c)->freq + 11u) >> 3);
        } else {
            refresh(c, nu, c->summ_freq > 16u * static_cast<unsigned>(i));
        }
    }
    return ref(c);
}

// Memory ran out while the contexts from MaxContext down to `c1` were being extended:
// undo those extensions, then restart or cut the model down.
void Model::restore_model(Context* c1) {
    text_ = base() + align_;
    Context* c = max_ctx_;
    for (; c != c1; c = suffix(c)) {
        if (--c->num_stats == 0) {
            State* s = stats(c);
            c->flags = static_cast<std::uint8_t>((c->flags & 0x10) + high_flag(s->symbol));
            *one_state(c) = *s;
            special_free_unit(s);
            one_state(c)->freq = static_cast<std::uint8_t>((one_state(c)->freq + 11u) >> 3);
        } else {
            refresh(c, (c->num_stats + 3u) >> 1, 0);
        }
    }
    for (; c != min_ctx_; c = suffix(c)) {
        if (c->num_stats == 0) {
            State* s = one_state(c);
            s->freq = static_cast<std::uint8_t>(s->freq - (s->freq >> 1));
        } else {
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 4);
            if (c->summ_freq > 128 + 4u * c->num_stats) refresh(c, (c->num_stats + 2u) >> 1, 1);
        }
    }
    if (restore_ == kRestoreRestart || used_memory() < (size_ >> 1)) {
        restart();
    } else {
        while (max_ctx_->suffix) max_ctx_ = suffix(max_ctx_);
        do {
            cut_off(max_ctx_, 0);
            expand_text_area();
        } while (used_memory() > 3 * (size_ >> 2));
        glue_count_ = 0;
        order_fall_ = max_order_;
    }
}

Context* Model::create_successors(bool skip, State* s1, Context* c) {
    const std::uint32_t up_branch = successor(found_);
    State* ps[kMaxOrder + 1];
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;
    while (c->suffix) {
        c = suffix(c);
        State* s;
        if (s1) {
            s = s1;
            s1 = nullptr;
        } else if (c->num_stats != 0) {
            for (s = stats(c); s->symbol != found_->symbol; ++s) {}
            if (s->freq < kMaxFreq - 9) {
                ++s->freq;
                ++c->summ_freq;
            }
        } else {
            s = one_state(c);
            s->freq = static_cast<std::uint8_t>(s->freq + ((!suffix(c)->num_stats) & (s->freq < 24)));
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
    const auto flags = static_cast<std::uint8_t>((found_->symbol >= 0x40 ? 0x10 : 0) + high_flag(up.symbol));
    if (c->num_stats == 0) {
        up.freq = one_state(c)->freq;
    } else {
        State* s;
        for (s = stats(c); s->symbol != up.symbol; ++s) {}
        std::uint32_t cf = s->freq - 1u;
        std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
        up.freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }

    do {
        auto* c1 = static_cast<Context*>(alloc_context());
        if (!c1) return nullptr;
        c1->num_stats = 0;
        c1->flags = flags;
        *one_state(c1) = up;
        c1->suffix = ref(c);
        set_successor(ps[--num_ps], ref(c1));
        c = c1;
    } while (num_ps != 0);
    return c;
}

Context* Model::reduce_order(State* s1, Context* c) {
    State* s = nullptr;
    Context* c1 = c;
    const std::uint32_t up_branch = ref(text_);
    set_successor(found_, up_branch);
    ++order_fall_;
    for (;;) {
        if (s1) {
            c = suffix(c);
            s = s1;
            s1 = nullptr;
        } else {
            if (!c->suffix) return c;
            c = suffix(c);
            if (c->num_stats) {
                if ((s = stats(c))->symbol != found_->symbol) {
                    do ++s;
                    while (s->symbol != found_->symbol);
                }
                if (s->freq < kMaxFreq - 9) {
                    s->freq = static_cast<std::uint8_t>(s->freq + 2);
                    c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
                }
            } else {
                s = one_state(c);
                s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 32));
            }
        }
        if (successor(s)) break;
        set_successor(s, up_branch);
        ++order_fall_;
    }
    if (successor(s) <= up_branch) {
        State* saved = found_;
        found_ = s;
        Context* succ = create_successors(false, nullptr, c);
        set_successor(s, succ ? ref(succ) : 0);
        found_ = saved;
    }
    if (order_fall_ == 1 && c1 == max_ctx_) {
        set_successor(found_, successor(s));
        --text_;
    }
    if (successor(s) == 0) return nullptr;
    return ctx(successor(s));
}

void Model::update_model() {
    std::uint32_t f_succ = successor(found_);
    const unsigned f_freq = found_->freq;
    const std::uint8_t f_symbol = found_->symbol;
    State* s = nullptr;

    if (found_->freq < kMaxFreq / 4 && min_ctx_->suffix) {
        Context* c = suffix(min_ctx_);
        if (c->num_stats == 0) {
            s = one_state(c);
            if (s->freq < 32) ++s->freq;
        } else {
            s = stats(c);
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

    Context* c = max_ctx_;
    if (order_fall_ == 0 && f_succ) {
        Context* cs = create_successors(true, s, min_ctx_);
        if (!cs) {
            set_successor(found_, 0);
            restore_model(c);
        } else {
            set_successor(found_, ref(cs));
            max_ctx_ = cs;
        }
        return;
    }

    *text_++ = found_->symbol;
    std::uint32_t succ = ref(text_);
    if (text_ >= units_start_) {
        restore_model(c);
        return;
    }

    if (!f_succ) {
        Context* cs = reduce_order(s, min_ctx_);
        if (!cs) {
            restore_model(c);
            return;
        }
        f_succ = ref(cs);
    } else if (ptr(f_succ) < units_start_) {
        Context* cs = create_successors(false, s, min_ctx_);
        if (!cs) {
            restore_model(c);
            return;
        }
        f_succ = ref(cs);
    }

    if (--order_fall_ == 0) {
        succ = f_succ;
        text_ -= (max_ctx_ != min_ctx_);
    }

    const unsigned ns = min_ctx_->num_stats;
    const unsigned s0 = min_ctx_->summ_freq - ns - f_freq;
    const std::uint8_t flag = high_flag(f_symbol);

    for (; c != min_ctx_; c = suffix(c)) {
        unsigned ns1 = c->num_stats;
        if (ns1 != 0) {
            if ((ns1 & 1) != 0) {
                unsigned old_nu = (ns1 + 1) >> 1;
                unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    void* p = alloc_units(i + 1);
                    if (!p) {
                        restore_model(c);
                        return;
                    }
                    void* old = stats(c);
                    std::memcpy(p, old, u2b(old_nu));
                    insert_node(old, i);
                    c->stats = ref(p);
                }
            }
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (3 * ns1 + 1 < ns));
        } else {
            State* s2 = static_cast<State*>(alloc_units(0));
            if (!s2) {
                restore_model(c);
                return;
            }
            *s2 = *one_state(c);
            c->stats = ref(s2);
            if (s2->freq < kMaxFreq / 4 - 1)
                s2->freq = static_cast<std::uint8_t>(s2->freq << 1);
            else
                s2->freq = kMaxFreq - 4;
            c->summ_freq = static_cast<std::uint16_t>(s2->freq + init_esc_ + (ns > 2));
        }
        std::uint32_t cf = 2 * f_freq * (c->summ_freq + 6u);
        std::uint32_t sf = s0 + c->summ_freq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
        }
        State* s2 = stats(c) + ns1 + 1;
        set_successor(s2, succ);
        s2->symbol = f_symbol;
        s2->freq = static_cast<std::uint8_t>(cf);
        c->flags |= flag;
        c->num_stats = static_cast<std::uint8_t>(ns1 + 1);
    }
    max_ctx_ = min_ctx_ = ctx(f_succ);
}

void Model::rescale() {
    State* st = stats(min_ctx_);
    unsigned esc_freq, sum_freq, i = 0;
    State* s = halve_stats(min_ctx_->num_stats, esc_freq, sum_freq);

    if (s->freq == 0) {
        unsigned num_stats = min_ctx_->num_stats;
        do ++i;
        while ((--s)->freq == 0);
        esc_freq += i;
        min_ctx_->num_stats = static_cast<std::uint8_t>(min_ctx_->num_stats - i);
        if (min_ctx_->num_stats == 0) {
            State tmp = *st;
            tmp.freq = static_cast<std::uint8_t>((2 * tmp.freq + esc_freq - 1) / esc_freq);
            if (tmp.freq > kMaxFreq / 3) tmp.freq = kMaxFreq / 3;
            insert_node(st, u2i((num_stats + 2) >> 1));
            min_ctx_->flags = static_cast<std::uint8_t>((min_ctx_->flags & 0x10) + high_flag(tmp.symbol));
            *(found_ = one_state(min_ctx_)) = tmp;
            return;
        }
        unsigned n0 = (num_stats + 2) >> 1, n1 = (min_ctx_->num_stats + 2u) >> 1;
        if (n0 != n1) min_ctx_->stats = ref(shrink_units(st, n0, n1));
        min_ctx_->flags &= static_cast<std::uint8_t>(~0x08);
        s = stats(min_ctx_);
        min_ctx_->flags |= high_flag(s->symbol);
        i = min_ctx_->num_stats;
        do min_ctx_->flags |= high_flag((++s)->symbol);
        while (--i);
    }
    min_ctx_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    min_ctx_->flags |= 0x04;
    found_ = stats(min_ctx_);
}

See* Model::make_esc_freq(unsigned num_masked1, std::uint32_t* esc_freq) {
    const unsigned ns = min_ctx_->num_stats;
    if (ns == 0xFF) {
        *esc_freq = 1;
        return &dummy_see_;
    }
    See* see = see_[kTables.ns2indx[ns + 2] - 3] + (min_ctx_->summ_freq > 11 * (ns + 1)) +
               2 * unsigned(2 * ns < unsigned(suffix(min_ctx_)->num_stats) + num_masked1) + min_ctx_->flags;
    unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    *esc_freq = r + (r == 0);
    return see;
}

int Model::decode_symbol(RangeDecoder& rc) {
    if (min_ctx_->num_stats != 0) {
        int sym = decode_in_context(rc, min_ctx_->num_stats);
        if (sym != kEscaped) return sym;
    } else {
        State* os = one_state(min_ctx_);
        std::uint16_t* prob = &bin_summ_[kTables.ns2indx[os->freq - 1u]]
                                        [kTables.ns2bsindx[suffix(min_ctx_)->num_stats] + prev_success_ + min_ctx_->flags +
                                         ((run_length_ >> 26) & 0x20)];
        if (rc.bin_below(*prob)) {
            rc.decode(0, *prob);
            ppmd::bin_hit(*prob);
            found_ = os;
            std::uint8_t sym = os->symbol;
            update_bin();
            return sym;
        }
        rc.decode(*prob, kBinScale - *prob);
        ppmd::bin_miss(*prob);
        init_esc_ = kExpEscape[*prob >> 10];
        new_mask();
        masked_[os->symbol] = 0;
        prev_success_ = 0;
    }
    return decode_escaped(rc);
}

using Ppmd8Decoder = ppmd::Decoder<Model, RangeDecoder>;

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> ppmd8_decoder(std::unique_ptr<io::Reader> in, std::optional<std::uint64_t> unpack_size) {
    std::uint8_t props[2];
    if (auto r = io::read_exact(*in, props); !r) return tl::unexpected(r.error());
    unsigned word = props[0] | (unsigned(props[1]) << 8);
    unsigned order = (word & 0x0F) + 1;
    std::uint32_t mem = (((word >> 4) & 0xFF) + 1) << 20;
    unsigned restore = word >> 12;
    if (order < kMinOrder || order > kMaxOrder) return io::io_fail(IoError::msg("invalid PPMd properties"));
    if (restore > kRestoreCutOff) return io::io_fail(IoError::msg("PPMd restoration method " + std::to_string(restore) + " is not supported"));
    static_assert((std::uint64_t(256) << 20) <= kPpmdMaxMemory);
    // A model larger than a stated output can fill is never reserved: the smaller one decodes alike.
    if (unpack_size)
        mem = static_cast<std::uint32_t>(std::min<std::uint64_t>(mem, ppmd::model_size_for(*unpack_size, kMaxOrder)));
    auto d = std::make_unique<Ppmd8Decoder>(std::move(in), unpack_size, mem, order, restore,
                                            ppmd::huge_model(unpack_size.value_or(UINT64_MAX)));
    if (!d->ok()) return io::io_fail(IoError::os(ENOMEM));
    return std::unique_ptr<io::Reader>(std::move(d));
}

}  // namespace kestravon::codec
