// Raw LZMA/LZMA2 chains and the LZMA2 encoder through liblzma; the Delta filter.
#include "codec/lzma.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include <lzma.h>

#include "codec/huge_pages.hpp"
#include "codec/lzma_dec.hpp"

namespace kestravon::codec {

namespace {
constexpr std::size_t kInBuf = 64 * 1024;
// Several LZMA coders in one block (BCJ2's streams) each keep their own.
constexpr std::size_t kPooledSlots = 4;
}  // namespace

// One liblzma raw decoder with its input buffer, set up afresh for each chain it decodes.
struct LzmaPool::Slot {
    Slot() : in(new std::uint8_t[kInBuf]) { s.allocator = &allocator; }
    ~Slot() {
        lzma_end(&s);
        for (auto& m : maps) ::munmap(m.first, m.second);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // liblzma's allocations: small ones from the heap; a dictionary of 2 MiB or more mapped on
    // its own, aligned so that the system can back it with huge pages. That spares the
    // page faults of a dictionary touched for the first time and the TLB misses of its
    // scattered reads.
    static void* allocate(void* self, std::size_t nmemb, std::size_t size) {
        auto& me = *static_cast<Slot*>(self);
        if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
        const std::size_t n = nmemb * size;
        if (n < detail::kHugePage) return std::malloc(n);
        const std::size_t len = detail::huge_length(n);
        std::uint8_t* b = len ? detail::map_huge(len) : nullptr;
        if (!b) return nullptr;
        try {
            me.maps.emplace_back(b, len);
        } catch (...) {  // nothing may be thrown through liblzma
            ::munmap(b, len);
            return nullptr;
        }
        return b;
    }
    static void free_mem(void* self, void* ptr) {
        auto& me = *static_cast<Slot*>(self);
        for (auto it = me.maps.begin(); it != me.maps.end(); ++it)
            if (it->first == ptr) {
                ::munmap(it->first, it->second);
                me.maps.erase(it);
                return;
            }
        std::free(ptr);
    }
    std::vector<std::pair<void*, std::size_t>> maps;
    lzma_allocator allocator{&Slot::allocate, &Slot::free_mem, this};
    lzma_stream s = LZMA_STREAM_INIT;
    std::uint64_t dict = 0;    // the dictionary size of the last set-up (0: none yet)
    std::array<lzma_vli, 3> chain{LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN};  // its filters
    std::unique_ptr<std::uint8_t[]> in;
    lzmadec::Decoder ours;  // the decoder of our own, for the chains it decodes
    bool busy = false;
};

LzmaPool::LzmaPool() = default;
LzmaPool::~LzmaPool() = default;

LzmaPool::Slot* LzmaPool::take() {
    for (auto& l : slots_)
        if (!l->busy) {
            l->busy = true;
            return l.get();
        }
    if (slots_.size() >= kPooledSlots) return nullptr;
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->busy = true;
    return slots_.back().get();
}

void LzmaPool::release(Slot* slot) { slot->busy = false; }

std::optional<LzmaProps> parse_lzma_props(std::span<const std::uint8_t> five) {
    if (five.size() != 5) return std::nullopt;
    unsigned d = five[0];
    if (d >= 9 * 5 * 5) return std::nullopt;
    LzmaProps p;
    p.lc = d % 9;
    d /= 9;
    p.lp = d % 5;
    p.pb = d / 5;
    for (int i = 0; i < 4; ++i) p.dict |= std::uint32_t(five[1 + i]) << (8 * i);
    return p;
}

std::uint64_t lzma2_dict_size(std::uint8_t prop) {
    return prop >= 40 ? 0xFFFFFFFFull : (std::uint64_t(2) | (prop & 1u)) << (prop / 2 + 11);
}

std::uint8_t lzma2_dict_prop(std::uint32_t dict) {
    for (std::uint8_t p = 0; p < 40; ++p)
        if (lzma2_dict_size(p) >= dict) return p;
    return 40;
}

namespace {

lzma_vli liblzma_filter(BranchFilter f) {
    switch (f) {
        case BranchFilter::X86: return LZMA_FILTER_X86;
        case BranchFilter::PowerPc: return LZMA_FILTER_POWERPC;
        case BranchFilter::Ia64: return LZMA_FILTER_IA64;
        case BranchFilter::Arm: return LZMA_FILTER_ARM;
        case BranchFilter::ArmThumb: return LZMA_FILTER_ARMTHUMB;
        case BranchFilter::Sparc: return LZMA_FILTER_SPARC;
        case BranchFilter::Arm64: return LZMA_FILTER_ARM64;
    }
    return LZMA_VLI_UNKNOWN;
}

// liblzma raw decoding of one chain, on a decoder borrowed from the pool or on its own.
class LzmaDecoder final : public io::Reader {
public:
    LzmaDecoder(std::unique_ptr<io::Reader> in, LzmaPool* pool, const LzmaChain& chain, const LzmaWording& words)
        : in_(std::move(in)), words_(words), end_(chain.lzma2 ? LzmaChain::End::SizeOrMarker : chain.end),
          left_(chain.size) {
        if (pool) slot_ = pool->take();
        if (slot_) {
            pool_ = pool;
        } else {
            own_ = std::make_unique<LzmaPool::Slot>();
            slot_ = own_.get();
        }
        s_ = &slot_->s;
    }
    ~LzmaDecoder() override {
        if (pool_) pool_->release(slot_);
    }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    // The dictionary size to set up for a chain that needs at least `need` and accepts at most
    // `most`: the one already allocated for the same chain when it fits, so it is reused.
    std::uint64_t dict_to_use(const lzma_filter* filters, std::uint64_t need, std::uint64_t most) const {
        if (slot_->dict >= need && slot_->dict <= most && same_chain(filters)) return slot_->dict;
        return need;
    }

    bool init(const lzma_filter* filters, std::uint64_t dict) {
        slot_->dict = 0;
        if (lzma_raw_decoder(s_, filters) != LZMA_OK) return false;
        slot_->dict = dict;
        for (std::size_t i = 0; i < slot_->chain.size(); ++i) {
            slot_->chain[i] = filters[i].id;
            if (filters[i].id == LZMA_VLI_UNKNOWN) break;
        }
        s_->next_in = nullptr;
        s_->avail_in = 0;
        return true;
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return tl::unexpected(*failed_);
        if (done_ || out.empty()) return 0;
        if (end_ == LzmaChain::End::Size) {
            if (left_ == 0) {
                done_ = true;
                return 0;
            }
            if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        }
        s_->next_out = out.data();
        s_->avail_out = out.size();
        std::size_t produced = 0;
        for (;;) {
            if (s_->avail_in == 0 && !in_eof_) {
                auto n = in_->read(std::span(slot_->in.get(), kInBuf));
                if (!n && out.size() == s_->avail_out) return tl::unexpected(n.error());
                if (!n) {
                    failed_ = n.error();
                    produced = out.size() - s_->avail_out;
                    break;
                }
                if (*n == 0) in_eof_ = true;
                s_->next_in = slot_->in.get();
                s_->avail_in = *n;
            }
            lzma_ret r = lzma_code(s_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
            produced = out.size() - s_->avail_out;
            if (r == LZMA_STREAM_END) {
                done_ = true;
                break;
            }
            if (r != LZMA_OK) {
                // Without an end marker the stream may stop anywhere once the size is reached.
                if (r == LZMA_BUF_ERROR && end_ == LzmaChain::End::Size && produced > 0) break;
                IoError e = IoError::msg(r == LZMA_BUF_ERROR ? "LZMA data is truncated"
                                         : r == LZMA_MEM_ERROR ? words_.memory
                                                               : words_.damaged);
                if (produced == 0) return tl::unexpected(std::move(e));
                // What was decoded before the fault is handed over first; the fault comes next.
                failed_ = std::move(e);
                break;
            }
            // Fill the caller's buffer: fewer, larger writes downstream.
            if (s_->avail_out == 0) break;
        }
        if (end_ == LzmaChain::End::Size) left_ -= produced;
        return produced;
    }

private:
    // Chains have at most two filters and end in LZMA_VLI_UNKNOWN.
    bool same_chain(const lzma_filter* filters) const {
        for (std::size_t i = 0; i < slot_->chain.size(); ++i) {
            if (slot_->chain[i] != filters[i].id) return false;
            if (filters[i].id == LZMA_VLI_UNKNOWN) return true;
        }
        return false;
    }

    std::unique_ptr<io::Reader> in_;
    LzmaWording words_;
    LzmaChain::End end_;
    std::uint64_t left_;
    std::unique_ptr<LzmaPool::Slot> own_;
    LzmaPool* pool_ = nullptr;
    LzmaPool::Slot* slot_ = nullptr;
    lzma_stream* s_ = nullptr;
    bool in_eof_ = false, done_ = false;
    std::optional<IoError> failed_;  // a fault met after some output, for the next read
};

// Frames any byte stream as LZMA2 stored chunks, so that liblzma's branch filters, which only
// run in a chain ending in LZMA or LZMA2, can decode data that another coder produced.
class StoredLzma2 final : public io::Reader {
public:
    explicit StoredLzma2(std::unique_ptr<io::Reader> in) : in_(std::move(in)), chunk_(3 + 65536) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (pos_ == end_) {
            if (failed_) return tl::unexpected(*failed_);
            if (done_) return 0;
            // As much as the input gives up to a whole chunk; what came before a fault of the
            // input is framed first, the fault comes next.
            std::size_t got = 0;
            while (got < 65536) {
                auto r = in_->read(std::span(chunk_.data() + 3 + got, 65536 - got));
                if (!r) {
                    if (got == 0) return tl::unexpected(r.error());
                    failed_ = r.error();
                    break;
                }
                if (*r == 0) break;
                got += *r;
            }
            pos_ = 0;
            if (got == 0) {
                chunk_[0] = 0x00;  // end of stream
                end_ = 1;
                done_ = true;
            } else {
                chunk_[0] = first_ ? 0x01 : 0x02;  // stored chunk, with a dictionary reset first
                first_ = false;
                chunk_[1] = static_cast<std::uint8_t>((got - 1) >> 8);
                chunk_[2] = static_cast<std::uint8_t>((got - 1) & 0xFF);
                end_ = 3 + got;
            }
        }
        std::size_t k = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), chunk_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::unique_ptr<io::Reader> in_;
    std::vector<std::uint8_t> chunk_;
    std::size_t pos_ = 0, end_ = 0;
    bool first_ = true, done_ = false;
    std::optional<IoError> failed_;
};

class DeltaDecoder final : public io::Reader {
public:
    DeltaDecoder(std::unique_ptr<io::Reader> in, unsigned distance) : in_(std::move(in)), dist_(distance) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = in_->read(out);
        if (!n) return n;
        for (std::size_t i = 0; i < *n; ++i) {
            std::uint8_t& hist = history_[(pos_ + 256 - dist_) & 255];
            out[i] = static_cast<std::uint8_t>(out[i] + hist);
            history_[pos_ & 255] = out[i];
            ++pos_;
        }
        return n;
    }

private:
    std::unique_ptr<io::Reader> in_;
    unsigned dist_;
    std::uint8_t history_[256] = {};
    std::size_t pos_ = 0;
};

}  // namespace

namespace {

// The decoder of our own on a decoder borrowed from the pool (or its own).
class OwnLzma final : public io::Reader {
public:
    OwnLzma(std::unique_ptr<io::Reader> in, LzmaPool* pool, const LzmaChain& chain, std::uint64_t dict,
            const LzmaWording& words) {
        if (pool) slot_ = pool->take();
        if (slot_) pool_ = pool;
        inner_ = lzmadec::lzma_reader(std::move(in), chain, dict, words, slot_ ? &slot_->ours : nullptr);
    }
    ~OwnLzma() override {
        inner_.reset();
        if (pool_) pool_->release(slot_);
    }
    OwnLzma(const OwnLzma&) = delete;
    OwnLzma& operator=(const OwnLzma&) = delete;
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return inner_->read(out); }

private:
    LzmaPool* pool_ = nullptr;
    LzmaPool::Slot* slot_ = nullptr;
    std::unique_ptr<io::Reader> inner_;
};

}  // namespace

io::IoResult<std::unique_ptr<io::Reader>> lzma_decoder(std::unique_ptr<io::Reader> in, const LzmaChain& chain,
                                                       const LzmaWording& words, LzmaPool* pool) {
    LzmaChain plain = chain;
    plain.branch.reset();
    if (lzmadec::decodes(plain)) {
        // The same dictionary as liblzma's below: never larger than the output.
        const std::uint64_t need = std::max<std::uint64_t>(std::min<std::uint64_t>(chain.props.dict, chain.size), 4096);
        std::unique_ptr<io::Reader> dec = std::make_unique<OwnLzma>(std::move(in), pool, plain, need, words);
        if (!chain.branch) return dec;
        return branch_decoder(std::move(dec), *chain.branch, chain.branch_start, chain.size, pool);
    }
    return liblzma_decoder(std::move(in), chain, words, pool);
}

io::IoResult<std::unique_ptr<io::Reader>> liblzma_decoder(std::unique_ptr<io::Reader> in, const LzmaChain& chain,
                                                          const LzmaWording& words, LzmaPool* pool) {
    lzma_options_lzma opts{};
    if (lzma_lzma_preset(&opts, 6)) return io::io_fail(IoError::msg("LZMA decoder cannot start"));
    if (!chain.lzma2) {
        opts.lc = chain.props.lc;
        opts.lp = chain.props.lp;
        opts.pb = chain.props.pb;
        if (chain.end == LzmaChain::End::SizeOrMarker) {
            opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            opts.ext_size_low = static_cast<std::uint32_t>(chain.size);
            opts.ext_size_high = static_cast<std::uint32_t>(chain.size >> 32);
        }
    }
    lzma_options_bcj bcj{};
    lzma_filter filters[3];
    std::size_t n = 0;
    if (chain.branch) {
        bcj.start_offset = chain.branch_start;
        filters[n++] = {liblzma_filter(*chain.branch), &bcj};
    }
    const bool ext = !chain.lzma2 && chain.end == LzmaChain::End::SizeOrMarker;
    filters[n++] = {chain.lzma2 ? LZMA_FILTER_LZMA2 : ext ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA1, &opts};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    auto dec = std::make_unique<LzmaDecoder>(std::move(in), pool, chain, words);
    // A dictionary larger than the output is never used, so it is not allocated; one already
    // allocated for an earlier stream is kept when it lies between that and the declared size.
    const std::uint64_t declared = chain.props.dict;
    const std::uint64_t need = std::max<std::uint64_t>(std::min(declared, chain.size), 4096);
    std::uint64_t dict = dec->dict_to_use(filters, need, std::max<std::uint64_t>(declared, 4096));
    opts.dict_size = static_cast<std::uint32_t>(dict);
    if (!dec->init(filters, dict)) return io::io_fail(IoError::msg("LZMA decoder cannot start"));
    return std::unique_ptr<io::Reader>(std::move(dec));
}

io::IoResult<std::unique_ptr<io::Reader>> branch_decoder(std::unique_ptr<io::Reader> in, BranchFilter filter,
                                                         std::uint32_t start, std::uint64_t size, LzmaPool* pool) {
    LzmaChain chain;
    chain.lzma2 = true;
    chain.props.dict = 1u << 20;  // stored chunks only copy
    chain.branch = filter;
    chain.branch_start = start;
    chain.size = size;
    return liblzma_decoder(std::make_unique<StoredLzma2>(std::move(in)), chain, {}, pool);
}

std::unique_ptr<io::Reader> delta_decoder(std::unique_ptr<io::Reader> in, unsigned distance) {
    return std::make_unique<DeltaDecoder>(std::move(in), distance);
}

// ------------------------------------------------------------------ LZMA2 encoding

namespace {

// The dictionary for `len` bytes of data at a preset whose dictionary is `preset_dict`: the
// smallest size an LZMA2 header can state (2^n or 3 * 2^n, at least 4 KiB) that holds the
// whole data, and never more than the preset's. Matches cannot reach further back than the
// start of the data, so the compressed stream is the same as with the full window, while
// the match finder's tables shrink with the window (for a small file, from tens of
// megabytes that would be allocated and cleared to a few kilobytes).
std::uint32_t encoder_dict(std::uint64_t len, std::uint32_t preset_dict) {
    for (std::uint8_t p = 0; p < 40; ++p) {  // p = 0 is 4 KiB
        std::uint64_t d = lzma2_dict_size(p);
        if (d >= preset_dict) break;
        if (d >= len) return static_cast<std::uint32_t>(d);
    }
    return preset_dict;
}

}  // namespace

struct Lzma2Encoder::State {
    ~State() { lzma_end(&s); }
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_options_lzma opts{};
    std::uint8_t buf[64 * 1024];
};

Lzma2Encoder::Lzma2Encoder() : s_(std::make_unique<State>()) {}
Lzma2Encoder::~Lzma2Encoder() = default;

std::uint32_t lzma_preset_dict(std::uint32_t level) {
    lzma_options_lzma opts{};
    if (lzma_lzma_preset(&opts, level)) return 0;
    return opts.dict_size;
}

std::uint32_t lzma_level_dict(std::uint32_t level) {
    const std::uint32_t dict = lzma_preset_dict(level);
    return level == 6 && dict != 0 ? kNormalDict : dict;
}

std::uint32_t lzma2_encoder_dict(std::uint32_t level, std::optional<std::uint64_t> expected) {
    const std::uint32_t dict = lzma_level_dict(level);
    if (dict == 0) return 0;
    return expected ? encoder_dict(*expected, dict) : dict;
}

std::uint64_t lzma2_encoder_memory(std::uint32_t level, std::uint32_t dict) {
    lzma_options_lzma opts{};
    if (lzma_lzma_preset(&opts, level)) return 0;
    opts.dict_size = dict;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint64_t n = lzma_raw_encoder_memusage(f);
    return n == UINT64_MAX ? 0 : n;
}

namespace {

// Whether `head` looks incompressible: at least 4 KiB whose bytes carry 7.9 bits each or more
// by their counts alone (random bytes: 7.95 at 4 KiB, 7.997 at 64 KiB; text 4 to 5; machine
// code about 6).
bool looks_incompressible(std::span<const std::uint8_t> head) {
    if (head.size() < 4096) return false;
    if (head.size() > 65536) head = head.first(65536);
    std::array<std::uint32_t, 256> count{};
    for (std::uint8_t c : head) ++count[c];
    double bits = 0;
    const double n = static_cast<double>(head.size());
    for (std::uint32_t c : count) {
        if (c == 0) continue;
        const double p = c / n;
        bits -= p * std::log2(p);
    }
    return bits >= 7.9;
}

}  // namespace

bool Lzma2Encoder::init(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict,
                        std::span<const std::uint8_t> head) {
    return start(level, expected, dict, false, level == 6 && looks_incompressible(head));
}

bool Lzma2Encoder::init(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict, bool numbers) {
    return start(level, expected, dict, numbers, false);
}

bool Lzma2Encoder::start(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict, bool numbers,
                         bool quick) {
    lzma_options_lzma& opts = s_->opts;
    if (lzma_lzma_preset(&opts, level)) return false;
    // At the Normal level (6) matches of 32 bytes are taken without looking for longer
    // ones, as common 7z writers do at their Normal level, instead of the xz preset's 64:
    // a fifth less time for output within a few tenths of a percent of theirs. The
    // dictionary is the level's (lzma_level_dict).
    if (level == 6) opts.nice_len = 32;
    opts.dict_size = lzma_level_dict(level);
    if (expected) opts.dict_size = encoder_dict(*expected, opts.dict_size);
    // Little-endian numbers, times and UTF-16 names: the byte before a literal says little
    // about it, and fewer contexts learn faster.
    if (numbers) opts.lc = 0;
    if (quick) {
        opts.mf = LZMA_MF_HC4;
        opts.mode = LZMA_MODE_FAST;
        opts.depth = 4;
    }
    dict = opts.dict_size;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_encoder(&s_->s, f) == LZMA_OK;
}

tl::expected<void, Lzma2Encoder::Failure> Lzma2Encoder::feed(std::span<const std::uint8_t> in, io::Writer& out,
                                                             bool finish) {
    lzma_stream& s = s_->s;
    s.next_in = in.data();
    s.avail_in = in.size();
    for (;;) {
        s.next_out = s_->buf;
        s.avail_out = sizeof s_->buf;
        lzma_ret r = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
        if (r != LZMA_OK && r != LZMA_STREAM_END) return tl::unexpected(Failure{true, {}});
        std::size_t n = sizeof s_->buf - s.avail_out;
        if (n) {
            if (auto ok = out.write(std::span(s_->buf, n)); !ok) return tl::unexpected(Failure{false, ok.error()});
        }
        if (r == LZMA_STREAM_END) return {};
        if (!finish && s.avail_in == 0 && s.avail_out != 0) return {};
    }
}

}  // namespace kestravon::codec
