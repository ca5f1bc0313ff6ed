/*
 * Turns one coder of a 7z block into a reader whose decoded bytes are pulled by the caller.
 * make_decoder picks the codec by method id after checking stream counts and properties, and puts
 * a CappedReader over the result, so a codec that runs past its declared output is cut off there.
 * A branch filter handed over together with the LZMA or LZMA2 coder below it is built by
 * lzma_chain as one decoder. SectionReader serves the packed bytes at the bottom of such a chain:
 * it keeps its own position and seeks the shared source before each fetch, so sections do not
 * depend on where another one left it.
 */
#include "sevenz/coders.hpp"

#include <array>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/bcj2.hpp"
#include "codec/codec.hpp"
#include "codec/lzma2_pieces.hpp"
#include "codec/deflate64.hpp"
#include "codec/ppmd7.hpp"
#include "codec/riscv.hpp"

namespace kestravon::sevenz {

// A return of 0 means the end: the limit is used up, or the inner reader stopped early, which is
// an error only with exact_. Once left_ is 0 the inner reader is not asked again.
io::IoResult<std::size_t> CappedReader::read(std::span<std::uint8_t> out) {
    if (left_ == 0 || out.empty()) return 0;
    // With 10 bytes left and a 64-byte buffer the inner reader sees a 10-byte span, so the
    // subtraction below cannot wrap. The cast loses nothing, because left_ is smaller than a
    // size_t here.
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

// May return less than asked: a call hands out what the buffer still holds and does not refill in
// the same call. pos_ is the source offset of the next byte to fetch, so it runs ahead of the
// caller by the bend_ - bpos_ bytes still buffered.
io::IoResult<std::size_t> SectionReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (bpos_ == bend_) {
        if (pos_ >= end_) return 0;
        // The source is shared and may have been moved since the last fetch, so its position is
        // set again each time.
        auto at = src_.seek(static_cast<std::int64_t>(pos_), io::Whence::Set);
        if (!at) return tl::unexpected(at.error());
        // The border is 16384 bytes. Smaller requests fill the 64 KiB buffer instead, so a run of
        // small reads costs one seek and one source read.
        if (out.size() >= kSectionBuf / 4) {
            // A large read goes straight into the caller's buffer.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - pos_));
            auto n = src_.read(out.first(want));
            if (!n) return n;
            // pos_ is still below end_ here, so a read of nothing means the source stopped inside
            // the section; returning 0 would pass a cut archive off as a normal end.
            if (*n == 0) return io::io_fail(IoError::msg("unexpected end of archive in packed data"));
            pos_ += *n;
            return n;
        }
        if (!buf_) buf_.reset(new std::uint8_t[kSectionBuf]);
        // Cut at end_, so the buffer holds no bytes of whatever follows this section.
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

// kRiscv is not in the list: make_decoder gives it a case of its own, and it is not joined with an
// LZMA coder below it.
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

// Both ids of a filter give the same name. An unlisted id comes out as upper-case hex without a
// prefix, so 0x3f gives "3F"; a 64-bit id needs at most 16 digits, which fit the buffer with the
// closing zero.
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

// The default stands for both x86 ids, but other ids would land there too, so callers test
// is_branch_filter first.
codec::BranchFilter branch_of(std::uint64_t id) {
    using namespace method;
    switch (id) {
        case kPpc: case kBcjPpc: return codec::BranchFilter::PowerPc;
        case kIa64: case kBcjIa64: return codec::BranchFilter::Ia64;
        case kArm: case kBcjArm: return codec::BranchFilter::Arm;
        case kArmt: case kBcjArmt: return codec::BranchFilter::ArmThumb;
        case kSparc: case kBcjSparc: return codec::BranchFilter::Sparc;
        case kArm64: return codec::BranchFilter::Arm64;
        default: return codec::BranchFilter::X86;
    }
}

// A branch filter's optional start offset (four bytes, little-endian).
SzResult<std::uint32_t> branch_start(const Coder& filter) {
    // No properties mean offset 0. The bytes 00 10 00 00 give 0x1000, and a length other than 0 or
    // 4 is refused.
    std::uint32_t start = 0;
    if (filter.props.size() == 4) {
        for (int i = 0; i < 4; ++i) start |= std::uint32_t(filter.props[i]) << (8 * i);
    } else if (!filter.props.empty()) {
        return sz_malformed(method_name(filter.id) + " coder properties are malformed");
    }
    return start;
}

// Builds one decoder for an LZMA or LZMA2 coder and, when `filter` is not null, the branch filter
// over it. An id other than kLzma is taken as LZMA2, so callers must have ruled out the rest.
// `lz_out_size` is the size of the LZMA output, not of the packed input.
SzResult<std::unique_ptr<io::Reader>> lzma_chain(const Coder* filter, const Coder& lz, std::unique_ptr<io::Reader> in,
                                                 std::uint64_t lz_out_size, CoderPool* pool, unsigned threads) {
    codec::LzmaChain chain;
    chain.size = lz_out_size;
    if (lz.id == method::kLzma) {
        auto props = codec::parse_lzma_props(lz.props);
        if (!props) return sz_malformed("LZMA coder properties are malformed");
        chain.props = *props;
    } else {
        // LZMA2 keeps its dictionary size as a one-byte code whose highest value is 40; larger
        // codes are refused before lzma2_dict_size is asked.
        if (lz.props.size() != 1 || lz.props[0] > 40) return sz_malformed("LZMA2 coder properties are malformed");
        chain.lzma2 = true;
        chain.props.dict = static_cast<std::uint32_t>(codec::lzma2_dict_size(lz.props[0]));
    }
    if (filter) {
        auto start = branch_start(*filter);
        if (!start) return tl::unexpected(start.error());
        chain.branch = branch_of(filter->id);
        chain.branch_start = *start;
    }
    // Plain LZMA takes the single decoder below whatever `threads` says; only an LZMA2 stream is
    // handed out in pieces.
    if (chain.lzma2 && threads > 1) {
        // The pieces of the stream on workers; a filter after it runs over their joined output.
        auto pieces = codec::lzma2_pieces_decoder(std::move(in), chain.props.dict, lz_out_size, threads);
        if (!chain.branch) return pieces;
        auto dec = codec::branch_decoder(std::move(pieces), *chain.branch, chain.branch_start, lz_out_size, pool);
        if (!dec) return sz_unsupported("unsupported method: " + method_name(lz.id) + " with these properties");
        return std::move(*dec);
    }
    auto dec = codec::lzma_decoder(std::move(in), chain, {}, pool);
    if (!dec) return sz_unsupported("unsupported method: " + method_name(lz.id) + " with these properties");
    return std::move(*dec);
}

// Passes an error through unchanged. The cap is not exact, so a decoder that ends early just ends
// here; for a block's final output, FolderReader turns that into an error.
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
    // Handled ahead of the general checks, because this is the one method here that takes more
    // than one input.
    if (id == kBcj2) {
        if (coder.num_in != 4 || coder.num_out != 1 || inputs.size() != 4 || below)
            return sz_malformed("BCJ2 coder is malformed");
        std::array<std::unique_ptr<io::Reader>, 4> streams;
        // The decoder asks for little at a time; packed streams are read in large pieces.
        for (std::size_t i = 0; i < 4; ++i)
            streams[i] = std::make_unique<io::BufferedReader>(std::move(inputs[i]), 64 * 1024);
        // The four streams keep the order of the coder's input indices, which is how the decoder
        // tells them apart.
        return capped(codec::bcj2_decoder(std::move(streams), out_size), out_size);
    }
    if (coder.num_out != 1 || inputs.size() != coder.num_in)
        return sz_unsupported("unsupported method: " + method_name(id) + " with " + std::to_string(coder.num_in) + " inputs");
    // In this form `inputs` belong to `below`. Its output size goes to the chain, while the cap
    // uses out_size, the size of the filter's output.
    if (below) {
        if (!is_branch_filter(id) || !is_lzma_family(below->id) || inputs.size() != 1)
            return sz_unsupported("unsupported coder chain");
        return capped(lzma_chain(&coder, *below, std::move(inputs[0]), below_size, ctx.pool, ctx.threads), out_size);
    }
    if (inputs.size() != 1)
        return sz_unsupported("unsupported method: " + method_name(id) + " with " + std::to_string(coder.num_in) + " inputs");
    std::unique_ptr<io::Reader> in = std::move(inputs[0]);
    switch (id) {
        case kCopy:
            return capped(std::move(in), out_size);
        case kLzma:
        case kLzma2:
            return capped(lzma_chain(nullptr, coder, std::move(in), out_size, ctx.pool, ctx.threads), out_size);
        case kDelta: {
            if (coder.props.size() != 1) return sz_malformed("Delta coder properties are malformed");
            // The property byte is the distance minus one: 0 stands for 1 and 255 for 256.
            return capped(codec::delta_decoder(std::move(in), coder.props[0] + 1u), out_size);
        }
        case kDeflate:
            return capped(codec::deflate_decoder(std::move(in), {"Deflate data is truncated", "Deflate data error"}),
                          out_size);
        case kPpmd: {
            auto d = codec::ppmd7_decoder(std::make_unique<io::BufferedReader>(std::move(in), 64 * 1024), coder.props,
                                          out_size);
            if (!d) return sz_stream("PPMd coder properties are not supported: " + d.error().text());
            return capped(std::move(*d), out_size);
        }
        case kDeflate64:
            return capped(codec::deflate64_decoder(std::move(in)), out_size);
        case kRiscv: {
            // liblzma has no RISC-V filter before 5.6: this one is the codec layer's own.
            auto start = branch_start(coder);
            if (!start) return tl::unexpected(start.error());
            return capped(codec::riscv_decoder(std::move(in), *start), out_size);
        }
        case kBzip2:
            return capped(codec::threaded_bzip2_decoder(std::move(in), {"BZip2 data is truncated", "BZip2 data error"},
                                                        ctx.threads),
                          out_size);
        case kAes: {
            // The properties are parsed before the password is looked at, so a malformed coder is
            // reported as such even when no password was given.
            auto params = parse_aes_props(coder.props);
            if (!params) return tl::unexpected(params.error());
            if (ctx.password.empty()) return sz_password_required("encrypted data: password required");
            // The key depends on the password, the cycles power and the salt. The initialisation
            // vector plays no part in it and goes straight to the decoder.
            const AesKey key = ctx.keys.get(ctx.password, params->cycles_power, params->salt);
            return capped(aes_decoder(std::move(in), key, params->iv), out_size);
        }
        default:
            if (is_branch_filter(id)) {
                // The filter's input is not LZMA output.
                auto start = branch_start(coder);
                if (!start) return tl::unexpected(start.error());
                auto dec = codec::branch_decoder(std::move(in), branch_of(id), *start, out_size, ctx.pool);
                if (!dec) return sz_unsupported("unsupported method: LZMA2 with these properties");
                return capped(std::move(*dec), out_size);
            }
            return sz_unsupported("unsupported method: " + method_name(id));
    }
}

}  // namespace kestravon::sevenz
