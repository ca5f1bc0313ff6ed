// PPMd variant H decoding, as the 7z PPMd coder uses it.
//
// The model lives in one block of memory addressed by 32-bit offsets: the text area
// grows up from the bottom, contexts and state tables are carved out of 12-byte units
// from the top, and free units go to per-size free lists. Every decision that changes
// the model (which unit is taken, when the model restarts because memory ran out) must
// match the encoder's exactly, since the statistics depend on it.
#include "codec/ppmd7.hpp"
#include "codec/ppmd_model.hpp"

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

// The structures overlay raw model memory, hence may_alias.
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

struct Tables {
    std::uint8_t ns2indx[256];
    std::uint8_t ns2bsindx[256];
    std::uint8_t hb2flag[256];
    constexpr Tables() : ns2indx(), ns2bsindx(), hb2flag() {
        ppmd::fill_ns2bsindx(ns2bsindx);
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
    bool broken() const { return false; }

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
class Model : public ppmd::ModelBase<Model, Context> {
    friend class ppmd::SubAllocator<Model>;
    friend class ppmd::ModelBase<Model, Context>;

public:
    Model(std::uint32_t size, unsigned order, bool huge) : ModelBase(size, order, huge) {}

    // Returns the next byte, -1 at the end mark, -2 for damaged data.
    int decode_symbol(RangeDecoder& rc);

    static unsigned num_states(const Context* c) { return c->num_stats; }

private:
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

    unsigned hi_bits_flag_ = 0;
    std::uint16_t bin_summ_[128][64] = {};
    See see_[25][16] = {};
};

void Model::restart() {
    restart_root()->num_stats = 256;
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
        n = nd->next;
        free_run(nd, nd->nu);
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
        auto* c1 = static_cast<Context*>(alloc_context());
        if (!c1) return nullptr;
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
    unsigned esc_freq, sum_freq, i = 0;
    State* s = halve_stats(min_ctx_->num_stats - 1u, esc_freq, sum_freq);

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
    if (min_ctx_->num_stats != 1) {
        int sym = decode_in_context(rc, min_ctx_->num_stats - 1u);
        if (sym != kEscaped) return sym;
        hi_bits_flag_ = kTables.hb2flag[found_->symbol];
    } else {
        State* os = one_state(min_ctx_);
        std::uint16_t* prob =
            &bin_summ_[os->freq - 1u][prev_success_ + kTables.ns2bsindx[suffix(min_ctx_)->num_stats - 1u] +
                                      (hi_bits_flag_ = kTables.hb2flag[found_->symbol]) + 2 * kTables.hb2flag[os->symbol] +
                                      ((run_length_ >> 26) & 0x20)];
        if (rc.bit(*prob, kBinScale) == 0) {
            ppmd::bin_hit(*prob);
            found_ = os;
            std::uint8_t sym = os->symbol;
            update_bin();
            return sym;
        }
        ppmd::bin_miss(*prob);
        init_esc_ = kExpEscape[*prob >> 10];
        new_mask();
        masked_[os->symbol] = 0;
        prev_success_ = 0;
    }
    return decode_escaped(rc);
}

using Ppmd7Decoder = ppmd::Decoder<Model, RangeDecoder>;

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> ppmd7_decoder(std::unique_ptr<io::Reader> in, std::span<const std::uint8_t> props,
                                                        std::uint64_t unpack_size) {
    if (props.size() != 5) return io::io_fail(IoError::msg("invalid PPMd properties"));
    unsigned order = props[0];
    std::uint32_t mem = props[1] | (std::uint32_t(props[2]) << 8) | (std::uint32_t(props[3]) << 16) | (std::uint32_t(props[4]) << 24);
    if (order < kMinOrder || order > kMaxOrder || mem < kMinMemory)
        return io::io_fail(IoError::msg("invalid PPMd properties"));
    if (mem > kPpmdMaxMemory) return io::io_fail(IoError::msg("PPMd model larger than 2 GiB is not supported"));
    // A model larger than the output can fill is never reserved: the smaller one decodes alike.
    mem = static_cast<std::uint32_t>(std::min<std::uint64_t>(mem, ppmd::model_size_for(unpack_size, kMaxOrder)));
    auto d = std::make_unique<Ppmd7Decoder>(std::move(in), unpack_size, mem, order, ppmd::huge_model(unpack_size));
    if (!d->ok()) return io::io_fail(IoError::os(ENOMEM));
    return std::unique_ptr<io::Reader>(std::move(d));
}

}  // namespace kestravon::codec
