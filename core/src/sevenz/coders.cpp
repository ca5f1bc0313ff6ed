#include "sevenz/coders.hpp"

#include <array>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "codec/bcj2.hpp"
#include "codec/riscv.hpp"
#include "codec/deflate64.hpp"
#include "codec/ppmd7.hpp"

namespace kestravon::sevenz {

io::IoResult<std::size_t> CappedReader::read(std::span<std::uint8_t> out) {
    if (left_ == 0 || out.empty()) return 0;
    if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
    auto n = in_->read(out);
    if (!n) return n;
    if (*n == 0 && exact_) return io::io_fail(IoError::msg("decoded block size does not match its declared size"));
    left_ -= *n;
    return n;
}

namespace {
constexpr std::size_t kSectionBuf = 64 * 1024;
}

io::IoResult<std::size_t> SectionReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (bpos_ == bend_) {
        if (pos_ >= end_) return 0;
        auto at = src_.seek(static_cast<std::int64_t>(pos_), io::Whence::Set);
        if (!at) return tl::unexpected(at.error());
        if (out.size() >= kSectionBuf / 4) {
            // A large read goes straight into the caller's buffer.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - pos_));
            auto n = src_.read(out.first(want));
            if (!n) return n;
            if (*n == 0) return io::io_fail(IoError::msg("unexpected end of archive in packed data"));
            pos_ += *n;
            return n;
        }
        if (!buf_) buf_.reset(new std::uint8_t[kSectionBuf]);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSectionBuf, end_ - pos_));
        auto n = src_.read(std::span(buf_.get(), want));
        if (!n) return n;
        if (*n == 0) return io::io_fail(IoError::msg("unexpected end of archive in packed data"));
        pos_ += *n;
        bpos_ = 0;
        bend_ = *n;
    }
    std::size_t k = std::min(out.size(), bend_ - bpos_);
    std::memcpy(out.data(), buf_.get() + bpos_, k);
    bpos_ += k;
    return k;
}

bool is_branch_filter(std::uint64_t id) {
    using namespace method;
    switch (id) {
        case kX86: case kPpc: case kIa64: case kArm: case kArmt: case kSparc: case kArm64:
        case kBcjX86: case kBcjPpc: case kBcjIa64: case kBcjArm: case kBcjArmt: case kBcjSparc:
            return true;
        default:
            return false;
    }
}

bool is_lzma_family(std::uint64_t id) { return id == method::kLzma || id == method::kLzma2; }

std::string method_name(std::uint64_t id) {
    using namespace method;
    switch (id) {
        case kCopy: return "Copy";
        case kDelta: return "Delta";
        case kX86: case kBcjX86: return "BCJ";
        case kPpc: case kBcjPpc: return "PPC";
        case kIa64: case kBcjIa64: return "IA64";
        case kArm: case kBcjArm: return "ARM";
        case kArmt: case kBcjArmt: return "ARMT";
        case kSparc: case kBcjSparc: return "SPARC";
        case kArm64: return "ARM64";
        case kRiscv: return "RISCV";
        case kLzma: return "LZMA";
        case kLzma2: return "LZMA2";
        case kBcj2: return "BCJ2";
        case kPpmd: return "PPMd";
        case kDeflate: return "Deflate";
        case kDeflate64: return "Deflate64";
        case kBzip2: return "BZip2";
        case kAes: return "7zAES";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(id));
            return buf;
        }
    }
}

namespace {

constexpr std::size_t kInBuf = 64 * 1024;

}  // namespace

// One liblzma raw decoder with its input buffer, set up afresh for each chain it decodes.
struct CoderPool::Lzma {
    Lzma() : in(new std::uint8_t[kInBuf]) { s.allocator = &allocator; }
    ~Lzma() {
        lzma_end(&s);
        for (auto& m : maps) ::munmap(m.first, m.second);
    }
    Lzma(const Lzma&) = delete;
    Lzma& operator=(const Lzma&) = delete;

    // liblzma's allocations: small ones from the heap; a dictionary of 2 MiB or more mapped on
    // its own, aligned so that the system can back it with huge pages. That spares the
    // page faults of a dictionary touched for the first time and the TLB misses of its
    // scattered reads.
    static void* allocate(void* self, std::size_t nmemb, std::size_t size) {
        auto& me = *static_cast<Lzma*>(self);
        if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
        const std::size_t n = nmemb * size;
        if (n < kHuge) return std::malloc(n);
        const std::size_t len = (n + kHuge - 1) / kHuge * kHuge;
        if (len < n || len > SIZE_MAX - kHuge) return nullptr;
        void* p = ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto* b = static_cast<std::uint8_t*>(p);
        const std::size_t lead = (kHuge - reinterpret_cast<std::uintptr_t>(b) % kHuge) % kHuge;
        if (lead) ::munmap(b, lead);
        if (kHuge - lead) ::munmap(b + lead + len, kHuge - lead);
        b += lead;
#ifdef MADV_HUGEPAGE
        ::madvise(b, len, MADV_HUGEPAGE);
#endif
        try {
            me.maps.emplace_back(b, len);
        } catch (...) {  // nothing may be thrown through liblzma
            ::munmap(b, len);
            return nullptr;
        }
        return b;
    }
    static void free_mem(void* self, void* ptr) {
        auto& me = *static_cast<Lzma*>(self);
        for (auto it = me.maps.begin(); it != me.maps.end(); ++it)
            if (it->first == ptr) {
                ::munmap(it->first, it->second);
                me.maps.erase(it);
                return;
            }
        std::free(ptr);
    }
    static constexpr std::size_t kHuge = std::size_t(2) << 20;

    std::vector<std::pair<void*, std::size_t>> maps;
    lzma_allocator allocator{&Lzma::allocate, &Lzma::free_mem, this};
    lzma_stream s = LZMA_STREAM_INIT;
    std::uint64_t dict = 0;    // the dictionary size of the last set-up (0: none yet)
    std::array<lzma_vli, 3> chain{LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN};  // its filters
    std::unique_ptr<std::uint8_t[]> in;
    bool busy = false;
};

namespace {
// Several LZMA coders in one block (BCJ2's streams) each keep their own.
constexpr std::size_t kPooledLzma = 4;
}  // namespace

CoderPool::CoderPool() = default;
CoderPool::~CoderPool() = default;

CoderPool::Lzma* CoderPool::take() {
    for (auto& l : lzma_)
        if (!l->busy) {
            l->busy = true;
            return l.get();
        }
    if (lzma_.size() >= kPooledLzma) return nullptr;
    lzma_.push_back(std::make_unique<Lzma>());
    lzma_.back()->busy = true;
    return lzma_.back().get();
}

void CoderPool::release(Lzma* slot) { slot->busy = false; }

namespace {

// liblzma raw decoding of one chain (a branch filter over LZMA/LZMA2, or LZMA/LZMA2 alone),
// on a decoder borrowed from the pool or on its own.
class LzmaDecoder final : public io::Reader {
public:
    LzmaDecoder(std::unique_ptr<io::Reader> in, CoderPool* pool) : in_(std::move(in)) {
        if (pool) slot_ = pool->take();
        if (slot_) {
            pool_ = pool;
        } else {
            own_ = std::make_unique<CoderPool::Lzma>();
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
        if (done_ || out.empty()) return 0;
        s_->next_out = out.data();
        s_->avail_out = out.size();
        for (;;) {
            if (s_->avail_in == 0 && !in_eof_) {
                auto n = in_->read(std::span(slot_->in.get(), kInBuf));
                if (!n) return tl::unexpected(n.error());
                if (*n == 0) in_eof_ = true;
                s_->next_in = slot_->in.get();
                s_->avail_in = *n;
            }
            lzma_ret r = lzma_code(s_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
            std::size_t produced = out.size() - s_->avail_out;
            if (r == LZMA_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (r != LZMA_OK) {
                if (r == LZMA_BUF_ERROR) return io::io_fail(IoError::msg("LZMA data is truncated"));
                if (r == LZMA_MEM_ERROR) return io::io_fail(IoError::msg("not enough memory for the LZMA dictionary"));
                return io::io_fail(IoError::msg("LZMA data error"));
            }
            // Fill the caller's buffer: fewer, larger writes downstream.
            if (s_->avail_out == 0) return produced;
        }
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
    std::unique_ptr<CoderPool::Lzma> own_;
    CoderPool* pool_ = nullptr;
    CoderPool::Lzma* slot_ = nullptr;
    lzma_stream* s_ = nullptr;
    bool in_eof_ = false, done_ = false;
};

class InflateDecoder final : public io::Reader {
public:
    explicit InflateDecoder(std::unique_ptr<io::Reader> in) : in_(std::move(in)), buf_(kInBuf) {
        std::memset(&z_, 0, sizeof z_);
        ok_ = inflateInit2(&z_, -15) == Z_OK;
    }
    ~InflateDecoder() override {
        if (ok_) inflateEnd(&z_);
    }
    InflateDecoder(const InflateDecoder&) = delete;
    InflateDecoder& operator=(const InflateDecoder&) = delete;
    bool ok() const { return ok_; }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) return 0;
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
        const uInt want = z_.avail_out;
        for (;;) {
            if (z_.avail_in == 0) {
                auto n = in_->read(buf_);
                if (!n) return tl::unexpected(n.error());
                if (*n == 0) return io::io_fail(IoError::msg("Deflate data is truncated"));
                z_.next_in = buf_.data();
                z_.avail_in = static_cast<uInt>(*n);
            }
            int r = inflate(&z_, Z_NO_FLUSH);
            std::size_t produced = want - z_.avail_out;
            if (r == Z_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (r != Z_OK && r != Z_BUF_ERROR) return io::io_fail(IoError::msg("Deflate data error"));
            if (produced > 0) return produced;
        }
    }

private:
    std::unique_ptr<io::Reader> in_;
    z_stream z_;
    std::vector<std::uint8_t> buf_;
    bool ok_ = false, done_ = false;
};

class Bzip2Decoder final : public io::Reader {
public:
    explicit Bzip2Decoder(std::unique_ptr<io::Reader> in) : in_(std::move(in)), buf_(kInBuf) { start(); }
    ~Bzip2Decoder() override {
        if (live_) BZ2_bzDecompressEnd(&b_);
    }
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        const unsigned want = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
        for (;;) {
            if (!live_) {
                // A stream ended: another may follow.
                if (b_.avail_in == 0 && !fill()) return std::size_t(0);
                if (err_) return io::io_fail(IoError::msg("BZip2 data is truncated"));
                if (b_.avail_in == 0) return std::size_t(0);
                char* next = b_.next_in;
                unsigned avail = b_.avail_in;
                if (!start()) return io::io_fail(IoError::msg("BZip2 decoder cannot start"));
                b_.next_in = next;
                b_.avail_in = avail;
            }
            if (b_.avail_in == 0) {
                if (!fill()) {
                    if (err_) return io::io_fail(IoError::msg("BZip2 data is truncated"));
                    return io::io_fail(IoError::msg("BZip2 data is truncated"));
                }
            }
            b_.next_out = reinterpret_cast<char*>(out.data());
            b_.avail_out = want;
            int r = BZ2_bzDecompress(&b_);
            std::size_t produced = want - b_.avail_out;
            if (r == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&b_);
                live_ = false;
                if (produced > 0) return produced;
                continue;
            }
            if (r != BZ_OK) return io::io_fail(IoError::msg("BZip2 data error"));
            if (produced > 0) return produced;
        }
    }

private:
    bool start() {
        std::memset(&b_, 0, sizeof b_);
        live_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
        return live_;
    }
    // False at the end of input (err_ set on a read failure).
    bool fill() {
        if (in_eof_) return false;
        auto n = in_->read(buf_);
        if (!n) {
            err_ = true;
            return false;
        }
        if (*n == 0) {
            in_eof_ = true;
            return false;
        }
        b_.next_in = reinterpret_cast<char*>(buf_.data());
        b_.avail_in = static_cast<unsigned>(*n);
        return true;
    }

    std::unique_ptr<io::Reader> in_;
    bz_stream b_;
    std::vector<std::uint8_t> buf_;
    bool live_ = false, in_eof_ = false, err_ = false;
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

std::uint64_t dict_for(std::uint64_t dict, std::uint64_t out_size) {
    std::uint64_t d = std::min(dict, out_size);
    return std::max<std::uint64_t>(d, 4096);
}

lzma_vli liblzma_filter(std::uint64_t id) {
    using namespace method;
    switch (id) {
        case kX86: case kBcjX86: return LZMA_FILTER_X86;
        case kPpc: case kBcjPpc: return LZMA_FILTER_POWERPC;
        case kIa64: case kBcjIa64: return LZMA_FILTER_IA64;
        case kArm: case kBcjArm: return LZMA_FILTER_ARM;
        case kArmt: case kBcjArmt: return LZMA_FILTER_ARMTHUMB;
        case kSparc: case kBcjSparc: return LZMA_FILTER_SPARC;
        case kArm64: return LZMA_FILTER_ARM64;
        default: return LZMA_VLI_UNKNOWN;
    }
}

SzResult<std::unique_ptr<io::Reader>> lzma_chain(const Coder* filter, const Coder& lz, std::unique_ptr<io::Reader> in,
                                                 std::uint64_t lz_out_size, CoderPool* pool) {
    lzma_options_lzma opts{};
    std::uint64_t declared = 0;
    if (lz.id == method::kLzma) {
        if (lz.props.size() != 5) return sz_malformed("LZMA coder properties are malformed");
        if (lzma_lzma_preset(&opts, 6)) return sz_stream("LZMA decoder cannot start");
        unsigned d = lz.props[0];
        if (d >= 9 * 5 * 5) return sz_malformed("LZMA coder properties are malformed");
        opts.lc = d % 9;
        d /= 9;
        opts.lp = d % 5;
        opts.pb = d / 5;
        std::uint32_t dict = 0;
        for (int i = 0; i < 4; ++i) dict |= std::uint32_t(lz.props[1 + i]) << (8 * i);
        declared = dict;
        opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        opts.ext_size_low = static_cast<std::uint32_t>(lz_out_size);
        opts.ext_size_high = static_cast<std::uint32_t>(lz_out_size >> 32);
    } else {
        if (lz.props.size() != 1 || lz.props[0] > 40) return sz_malformed("LZMA2 coder properties are malformed");
        if (lzma_lzma_preset(&opts, 6)) return sz_stream("LZMA2 decoder cannot start");
        unsigned p = lz.props[0];
        declared = p == 40 ? 0xFFFFFFFFull : (std::uint64_t(2) | (p & 1)) << (p / 2 + 11);
    }
    lzma_options_bcj bcj{};
    lzma_filter filters[3];
    std::size_t n = 0;
    if (filter) {
        lzma_vli fid = liblzma_filter(filter->id);
        if (filter->props.size() == 4) {
            for (int i = 0; i < 4; ++i) bcj.start_offset |= std::uint32_t(filter->props[i]) << (8 * i);
        } else if (!filter->props.empty()) {
            return sz_malformed(method_name(filter->id) + " coder properties are malformed");
        }
        filters[n++] = {fid, &bcj};
    }
    filters[n++] = {lz.id == method::kLzma ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, &opts};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    auto dec = std::make_unique<LzmaDecoder>(std::move(in), pool);
    // A dictionary larger than the output is never used, so it is not allocated; one already
    // allocated for an earlier block is kept when it lies between that and the declared size.
    std::uint64_t dict = dec->dict_to_use(filters, dict_for(declared, lz_out_size), std::max<std::uint64_t>(declared, 4096));
    opts.dict_size = static_cast<std::uint32_t>(dict);
    if (!dec->init(filters, dict)) return sz_unsupported("unsupported method: " + method_name(lz.id) + " with these properties");
    return std::unique_ptr<io::Reader>(std::move(dec));
}

// Frames any byte stream as LZMA2 stored chunks, so that liblzma's branch filters, which only
// run in a chain ending in LZMA or LZMA2, can decode data that another coder produced.
class StoredLzma2 final : public io::Reader {
public:
    explicit StoredLzma2(std::unique_ptr<io::Reader> in) : in_(std::move(in)), chunk_(3 + 65536) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (pos_ == end_) {
            if (done_) return 0;
            auto n = io::read_full(*in_, std::span(chunk_.data() + 3, 65536));
            if (!n) return tl::unexpected(n.error());
            pos_ = 0;
            if (*n == 0) {
                chunk_[0] = 0x00;  // end of stream
                end_ = 1;
                done_ = true;
            } else {
                chunk_[0] = first_ ? 0x01 : 0x02;  // stored chunk, with a dictionary reset first
                first_ = false;
                chunk_[1] = static_cast<std::uint8_t>((*n - 1) >> 8);
                chunk_[2] = static_cast<std::uint8_t>((*n - 1) & 0xFF);
                end_ = 3 + *n;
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
};

SzResult<std::unique_ptr<io::Reader>> capped(SzResult<std::unique_ptr<io::Reader>> r, std::uint64_t out_size) {
    if (!r) return r;
    return std::unique_ptr<io::Reader>(std::make_unique<CappedReader>(std::move(*r), out_size, false));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The coder dispatch: every method this reader understands is decided here, and only here.
// A coder receives one reader per input stream; multi-input methods (BCJ2) plug in below.
// ---------------------------------------------------------------------------------------------
SzResult<std::unique_ptr<io::Reader>> make_decoder(const Coder& coder, std::vector<std::unique_ptr<io::Reader>> inputs,
                                                   std::uint64_t out_size, DecodeContext& ctx, const Coder* below,
                                                   std::uint64_t below_size) {
    using namespace method;
    const std::uint64_t id = coder.id;
    if (id == kBcj2) {
        if (coder.num_in != 4 || coder.num_out != 1 || inputs.size() != 4 || below)
            return sz_malformed("BCJ2 coder is malformed");
        std::array<std::unique_ptr<io::Reader>, 4> streams;
        // The decoder asks for little at a time; packed streams are read in large pieces.
        for (std::size_t i = 0; i < 4; ++i)
            streams[i] = std::make_unique<io::BufferedReader>(std::move(inputs[i]), 64 * 1024);
        return capped(codec::bcj2_decoder(std::move(streams), out_size), out_size);
    }
    if (coder.num_out != 1 || inputs.size() != coder.num_in)
        return sz_unsupported("unsupported method: " + method_name(id) + " with " + std::to_string(coder.num_in) + " inputs");
    if (below) {
        if (!is_branch_filter(id) || !is_lzma_family(below->id) || inputs.size() != 1)
            return sz_unsupported("unsupported coder chain");
        return capped(lzma_chain(&coder, *below, std::move(inputs[0]), below_size, ctx.pool), out_size);
    }
    if (inputs.size() != 1)
        return sz_unsupported("unsupported method: " + method_name(id) + " with " + std::to_string(coder.num_in) + " inputs");
    std::unique_ptr<io::Reader> in = std::move(inputs[0]);
    switch (id) {
        case kCopy:
            return capped(std::move(in), out_size);
        case kLzma:
        case kLzma2:
            return capped(lzma_chain(nullptr, coder, std::move(in), out_size, ctx.pool), out_size);
        case kDelta: {
            if (coder.props.size() != 1) return sz_malformed("Delta coder properties are malformed");
            return capped(std::unique_ptr<io::Reader>(std::make_unique<DeltaDecoder>(std::move(in), coder.props[0] + 1u)),
                          out_size);
        }
        case kDeflate: {
            auto d = std::make_unique<InflateDecoder>(std::move(in));
            if (!d->ok()) return sz_stream("Deflate decoder cannot start");
            return capped(std::unique_ptr<io::Reader>(std::move(d)), out_size);
        }
        case kPpmd: {
            auto d = codec::ppmd7_decoder(std::make_unique<io::BufferedReader>(std::move(in), 64 * 1024), coder.props,
                                          out_size);
            if (!d) return sz_stream("PPMd coder properties are not supported: " + d.error().text());
            return capped(std::move(*d), out_size);
        }
        case kDeflate64:
            return capped(codec::deflate64_decoder(std::move(in)), out_size);
        case kRiscv: {
            // liblzma has no RISC-V filter before 5.6: this one is the engine's own.
            std::uint32_t start = 0;
            if (coder.props.size() == 4) {
                for (int i = 0; i < 4; ++i) start |= std::uint32_t(coder.props[i]) << (8 * i);
            } else if (!coder.props.empty()) {
                return sz_malformed("RISCV coder properties are malformed");
            }
            return capped(codec::riscv_decoder(std::move(in), start), out_size);
        }
        case kBzip2:
            return capped(std::unique_ptr<io::Reader>(std::make_unique<Bzip2Decoder>(std::move(in))), out_size);
        case kAes: {
            auto params = parse_aes_props(coder.props);
            if (!params) return tl::unexpected(params.error());
            if (ctx.password.empty()) return sz_password_required("encrypted data: password required");
            const AesKey& key = ctx.keys.get(ctx.password, params->cycles_power, params->salt);
            return capped(aes_decoder(std::move(in), key, params->iv), out_size);
        }
        default:
            if (is_branch_filter(id)) {
                // The filter's input is not LZMA output: frame it as stored LZMA2 chunks.
                Coder stored;
                stored.id = kLzma2;
                stored.props = {16};  // 1 MiB dictionary; stored chunks only copy
                return capped(lzma_chain(&coder, stored,
                                         std::unique_ptr<io::Reader>(std::make_unique<StoredLzma2>(std::move(in))),
                                         out_size, ctx.pool),
                              out_size);
            }
            return sz_unsupported("unsupported method: " + method_name(id));
    }
}

}  // namespace kestravon::sevenz
