// What the two PPMd decoders (variant H behind the 7z coder, variant I behind the ZIP method)
// share below their models: the buffered input of their range decoders and the sub-allocator.
//
// The model lives in one block of memory addressed by 32-bit offsets: the text area grows up
// from the bottom, contexts and state tables are carved out of 12-byte units from the top, and
// free units go to per-size free lists. How a free block is marked, and how free blocks are
// merged when memory runs short, differ between the variants; the model class supplies those
// (insert_node, remove_node, glue_free_blocks) and this base the rest. Every choice of unit
// must match the encoder's exactly, since the statistics depend on it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sys/mman.h>

#include "codec/huge_pages.hpp"
#include "io/io.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRAVON_PPMD_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRAVON_PPMD_HEAP 1
#endif
#endif

namespace kestravon::codec::ppmd {

constexpr unsigned kUnit = 12;
constexpr unsigned kNumIndexes = 38;
// Past the end of the input the decoder may read a few zero bytes before a symbol needs them.
constexpr unsigned kInputSlack = 4;

// The size classes of the free lists: units per class, and the class of 1..128 units.
struct UnitTables {
    std::uint8_t indx2units[kNumIndexes];
    std::uint8_t units2indx[128];
    constexpr UnitTables() : indx2units(), units2indx() {
        unsigned k = 0;
        for (unsigned i = 0; i < kNumIndexes; ++i) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            do units2indx[k++] = static_cast<std::uint8_t>(i);
            while (--step);
            indx2units[i] = static_cast<std::uint8_t>(k);
        }
    }
};
inline constexpr UnitTables kUnitTables;

// The smallest model size with which a model of at most `max_order` decodes `symbols` symbols
// without its memory running short. The text area takes at most one byte a symbol; from the
// unit area a symbol takes at most max_order + 1 new contexts of one unit and, in each of up to
// max_order contexts, a state table of at most 128 units (the root of a restart takes 129
// units). While memory is not short, the size of the model changes none of its decisions, so
// any larger model decodes those symbols exactly as this one does. UINT64_MAX when the count
// is too large for the bound to matter.
constexpr std::uint64_t model_size_for(std::uint64_t symbols, unsigned max_order) {
    if (symbols > (std::uint64_t(1) << 32)) return UINT64_MAX;
    const std::uint64_t units = 129 + symbols * (max_order + 1 + 128ull * max_order);
    // A size of 96 q bytes has a unit area of 84 q bytes and a text area of 12 q bytes; the
    // unit area keeps a unit to spare and the text area a few bytes beyond the last symbol.
    const std::uint64_t for_units = (units * kUnit + 2 * kUnit + 83) / 84;
    const std::uint64_t for_text = (symbols + 8 + 11) / 12;
    return 96 * (for_units > for_text ? for_units : for_text);
}

// Buffered input for the range decoder; reading past the end yields zeros and counts them.
class ByteIn {
public:
    explicit ByteIn(std::unique_ptr<io::Reader> r) : r_(std::move(r)), buf_(1 << 16) {}
    std::uint8_t get() {
        if (pos_ < end_) return buf_[pos_++];
        return refill();
    }
    io::Reader& reader() { return *r_; }
    bool overrun() const { return over_ > kInputSlack; }
    const std::optional<IoError>& error() const { return err_; }

private:
    std::uint8_t refill() {
        if (!eof_ && !err_) {
            auto n = r_->read(buf_);
            if (!n) err_ = n.error();
            else if (*n == 0) eof_ = true;
            else {
                pos_ = 1;
                end_ = *n;
                return buf_[0];
            }
        }
        ++over_;
        return 0;
    }
    std::unique_ptr<io::Reader> r_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::uint32_t over_ = 0;
    std::optional<IoError> err_;
};

// The model's memory, zeroed. A large block is mapped on its own, so that no allocator
// clears it up front: the system gives zero pages as the model first touches them. Asked to,
// it is aligned for and advised to use huge pages, which spares the TLB misses of a model
// read all over for a long stream (a short one would pay for clearing whole huge pages).
// Sanitizer builds take it from the heap, where overruns are seen.
class ModelMemory {
public:
    ModelMemory() = default;
    ModelMemory(const ModelMemory&) = delete;
    ModelMemory& operator=(const ModelMemory&) = delete;
    ~ModelMemory() {
        if (mapped_) ::munmap(p_, len_);
        else std::free(p_);
    }
    // False when the memory cannot be had.
    bool allocate(std::size_t n, [[maybe_unused]] bool huge) {
#ifndef KESTRAVON_PPMD_HEAP
        if (n >= kMapped) {
            const std::size_t len = (n + kPage - 1) / kPage * kPage;
            std::uint8_t* b = nullptr;
            if (huge) {
                b = detail::map_huge(len);
            } else {
                void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m != MAP_FAILED) b = static_cast<std::uint8_t*>(m);
            }
            if (!b) return false;
            p_ = b;
            len_ = len;
            mapped_ = true;
            return true;
        }
#endif
        p_ = static_cast<std::uint8_t*>(std::calloc(n, 1));
        return p_ != nullptr;
    }
    std::uint8_t* get() const { return p_; }

private:
    static constexpr std::size_t kPage = 4096, kMapped = std::size_t(1) << 20;
    std::uint8_t* p_ = nullptr;
    std::size_t len_ = 0;
    bool mapped_ = false;
};

// Whether a model decoding `symbols` symbols (UINT64_MAX: not known) is worth huge pages.
constexpr bool huge_model(std::uint64_t symbols) { return symbols >= (std::uint64_t(1) << 20); }

// The model's memory and its free lists. `Model` derives from SubAllocator<Model> and
// provides insert_node(void*, unsigned indx), remove_node(unsigned indx) and
// glue_free_blocks() (which also resets glue_count_).
template <class Model>
class SubAllocator {
public:
    bool ok() const { return ok_; }

protected:
    SubAllocator(std::uint32_t size, bool huge) : size_(size), align_(4 - (size & 3)) {
        // One unit more than the model for the list head used while merging free blocks.
        ok_ = mem_.allocate(std::size_t(align_) + size + kUnit, huge);
    }

    std::uint8_t* base() const { return mem_.get(); }
    std::uint32_t ref(const void* p) const { return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base()); }
    static unsigned i2u(unsigned i) { return kUnitTables.indx2units[i]; }
    static unsigned u2i(unsigned nu) { return kUnitTables.units2indx[nu - 1]; }
    static std::uint32_t u2b(unsigned nu) { return nu * kUnit; }

    // Empty memory: the text area at the bottom, the unit area above it, no free blocks.
    void reset_units() {
        std::memset(free_list_, 0, sizeof free_list_);
        text_ = base() + align_;
        hi_unit_ = text_ + size_;
        lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
        glue_count_ = 0;
    }
    // Gives `nu` free units at `ptr` to the free lists, in blocks of at most 128 units.
    void free_run(void* ptr, unsigned nu) {
        std::uint8_t* p = static_cast<std::uint8_t*>(ptr);
        for (; nu > 128; nu -= 128, p += u2b(128)) self().insert_node(p, kNumIndexes - 1);
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            unsigned k = i2u(--i);
            self().insert_node(p + u2b(k), nu - k - 1);
        }
        self().insert_node(p, i);
    }
    // Gives back the tail of a block of class `old_indx` beyond the first `new_indx` units.
    void split_block(void* ptr, unsigned old_indx, unsigned new_indx) {
        free_run(static_cast<std::uint8_t*>(ptr) + u2b(i2u(new_indx)), i2u(old_indx) - i2u(new_indx));
    }
    // One unit for a new context: from the top of the free gap first, else a free unit.
    void* alloc_context() {
        if (hi_unit_ != lo_unit_) {
            hi_unit_ -= kUnit;
            return hi_unit_;
        }
        if (free_list_[0]) return self().remove_node(0);
        return alloc_units_rare(0);
    }
    void* alloc_units(unsigned indx) {
        if (free_list_[indx]) return self().remove_node(indx);
        std::uint32_t bytes = u2b(i2u(indx));
        if (bytes <= static_cast<std::uint32_t>(hi_unit_ - lo_unit_)) {
            void* r = lo_unit_;
            lo_unit_ += bytes;
            return r;
        }
        return alloc_units_rare(indx);
    }
    void* alloc_units_rare(unsigned indx) {
        if (glue_count_ == 0) {
            self().glue_free_blocks();
            if (free_list_[indx]) return self().remove_node(indx);
        }
        unsigned i = indx;
        do {
            if (++i == kNumIndexes) {
                std::uint32_t bytes = u2b(i2u(indx));
                --glue_count_;
                if (static_cast<std::uint32_t>(units_start_ - text_) > bytes) {
                    units_start_ -= bytes;
                    return units_start_;
                }
                return nullptr;
            }
        } while (free_list_[i] == 0);
        void* r = self().remove_node(i);
        split_block(r, i, indx);
        return r;
    }
    void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
        unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
        if (i0 == i1) return old_ptr;
        if (free_list_[i1]) {
            void* p = self().remove_node(i1);
            std::memcpy(p, old_ptr, u2b(new_nu));
            self().insert_node(old_ptr, i0);
            return p;
        }
        split_block(old_ptr, i0, i1);
        return old_ptr;
    }

    ModelMemory mem_;
    bool ok_ = false;
    std::uint32_t size_;
    std::uint32_t align_;
    std::uint8_t *text_ = nullptr, *units_start_ = nullptr, *lo_unit_ = nullptr, *hi_unit_ = nullptr;
    std::uint32_t glue_count_ = 0;
    std::uint32_t free_list_[kNumIndexes] = {};

private:
    Model& self() { return static_cast<Model&>(*this); }
};

}  // namespace kestravon::codec::ppmd
