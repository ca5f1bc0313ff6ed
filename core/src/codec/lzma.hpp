// Raw LZMA and LZMA2 streams (without the xz or LZMA-alone framing), the branch-converter
// filters that run in one chain with them, and the LZMA2 encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io/io.hpp"

namespace kestravon::codec {

// Decoder state that outlives one stream: a walk over many streams sets up the decoders,
// their dictionaries and input buffers once and resets them for each stream, instead of
// allocating and giving back the same memory stream after stream. A dictionary kept here is
// never larger than one that a stream already needed.
class LzmaPool {
public:
    LzmaPool();
    ~LzmaPool();
    LzmaPool(const LzmaPool&) = delete;
    LzmaPool& operator=(const LzmaPool&) = delete;

    struct Slot;
    // A free decoder (nullptr when all are taken); give it back with release().
    Slot* take();
    void release(Slot* slot);

private:
    std::vector<std::unique_ptr<Slot>> slots_;
};

enum class BranchFilter { X86, PowerPc, Ia64, Arm, ArmThumb, Sparc, Arm64 };

// The five property bytes of an LZMA stream: the lc/lp/pb byte and the dictionary size.
struct LzmaProps {
    unsigned lc = 3, lp = 0, pb = 2;
    std::uint32_t dict = 0;
};
// Nullopt unless `five` holds five bytes and the first is below 9 * 5 * 5.
std::optional<LzmaProps> parse_lzma_props(std::span<const std::uint8_t> five);

// The dictionary size an LZMA2 property byte (0 to 40) stands for.
std::uint64_t lzma2_dict_size(std::uint8_t prop);
// The smallest LZMA2 property byte whose dictionary holds `dict` bytes.
std::uint8_t lzma2_dict_prop(std::uint32_t dict);
// The LZMA dictionary of a level (0-9) before it is cut to the data, in 7z and xz alike:
// liblzma's preset's, but at the Normal level (6) kNormalDict instead of the preset's 8 MiB.
// The match finder's tables for 8 MiB (80 MB) do not stay in the processor's caches, those for
// 2 MiB (20 MB) mostly do: the encoder takes a fifth to a quarter less time, for output under
// 1 % larger on mixed trees of text, source and incompressible files. 0 for a bad level.
inline constexpr std::uint32_t kNormalDict = std::uint32_t{2} << 20;
std::uint32_t lzma_level_dict(std::uint32_t level);
// The dictionary of liblzma's preset `level` (8 MiB at 6), which sets the size of the pieces
// that several threads compress (three such dictionaries); 0 for a bad level.
std::uint32_t lzma_preset_dict(std::uint32_t level);
// The dictionary Lzma2Encoder::init() takes for `level` and `expected`; 0 for a bad level.
std::uint32_t lzma2_encoder_dict(std::uint32_t level, std::optional<std::uint64_t> expected);
// The memory an Lzma2Encoder takes at `level` with the dictionary `dict`; 0 when unknown.
std::uint64_t lzma2_encoder_memory(std::uint32_t level, std::uint32_t dict);

struct LzmaChain {
    bool lzma2 = false;
    LzmaProps props;             // lc, lp, pb for LZMA; the declared dictionary for both
    std::optional<BranchFilter> branch;  // a filter applied to the LZMA output
    std::uint32_t branch_start = 0;
    std::uint64_t size = 0;      // the output's size: the dictionary never exceeds it
    // How an LZMA stream ends: at `size` or an end marker before it, at an end marker only,
    // or at `size` without one (the data may stop at any point past it).
    enum class End { SizeOrMarker, Marker, Size };
    End end = End::SizeOrMarker;
};

// What a caller calls the decoder's own failures; failures of the input pass through.
struct LzmaWording {
    const char* damaged = "LZMA data error";
    const char* memory = "not enough memory for the LZMA dictionary";
};

// A decoder of `chain` over `in`, on a decoder borrowed from `pool` (or its own, without one).
// Fails when liblzma cannot set up the chain.
io::IoResult<std::unique_ptr<io::Reader>> lzma_decoder(std::unique_ptr<io::Reader> in, const LzmaChain& chain,
                                                       const LzmaWording& words = {}, LzmaPool* pool = nullptr);

// The same decoder through liblzma alone: the reference the decoder of our own is checked
// against, and the decoder of chains that one does not decode.
io::IoResult<std::unique_ptr<io::Reader>> liblzma_decoder(std::unique_ptr<io::Reader> in, const LzmaChain& chain,
                                                          const LzmaWording& words = {}, LzmaPool* pool = nullptr);

// A branch filter over data that no LZMA coder produced.
io::IoResult<std::unique_ptr<io::Reader>> branch_decoder(std::unique_ptr<io::Reader> in, BranchFilter filter,
                                                         std::uint32_t start, std::uint64_t size,
                                                         LzmaPool* pool = nullptr);

// Delta filter decoding with a distance of 1 to 256 bytes.
std::unique_ptr<io::Reader> delta_decoder(std::unique_ptr<io::Reader> in, unsigned distance);

// LZMA2 through liblzma's raw encoder (one thread). One encoder serves many streams: starting
// it again keeps its allocations where the sizes allow.
class Lzma2Encoder {
public:
    Lzma2Encoder();
    ~Lzma2Encoder();
    Lzma2Encoder(const Lzma2Encoder&) = delete;
    Lzma2Encoder& operator=(const Lzma2Encoder&) = delete;

    // Starts a stream at the preset `level`, with the dictionary cut down to `expected` bytes
    // of data when that is known; `dict` receives the dictionary size used. For `numbers`
    // (binary records rather than text, such as an archive's own tables) a literal is coded
    // without the byte before it as its context.
    bool init(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict, bool numbers = false);
    // The same for data that begins with `head` (up to its first 64 KiB): at the Normal level,
    // data whose head looks incompressible (its bytes nearly evenly spread, as in compressed or
    // encrypted files and random noise) is searched by the quick match finder only, which finds
    // its exact repeats as well and spends about half the time on it; such data is stored in
    // uncompressed chunks either way.
    bool init(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict,
              std::span<const std::uint8_t> head);
    // A failure of the encoder itself, or of writing its output (`io` then holds why).
    struct Failure {
        bool encoder = false;
        IoError io;
    };
    // Compresses `in` into `out`; `finish` ends the stream.
    tl::expected<void, Failure> feed(std::span<const std::uint8_t> in, io::Writer& out, bool finish);

private:
    bool start(std::uint32_t level, std::optional<std::uint64_t> expected, std::uint32_t& dict, bool numbers, bool quick);
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kestravon::codec
