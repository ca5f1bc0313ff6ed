// LZMA and LZMA2 decoding of our own, for raw streams (no branch filter in the chain).
//
// The decoder keeps its probabilities in one fixed array (literal coders for lc + lp up to 4,
// the most LZMA2 allows) and its range coder in registers while it decodes. A symbol is
// decoded only when enough input for any symbol is at hand (or the input has ended), so the
// inner loop never stops in the middle of one: LZMA2 chunks are decoded once their whole
// packed data is buffered; a raw LZMA stream keeps a margin of input ahead.
//
// Its results are those of liblzma's raw decoder on the same chain with the same dictionary
// size: the same output, and a failure wherever that one fails (a damaged stream reads as
// damaged, one that ends early as truncated). liblzma stays the reference in the tests and
// the fuzz target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/lzma.hpp"
#include "io/io.hpp"

namespace kestravon::codec::lzmadec {

// The memory one decoder keeps from stream to stream: its probabilities, its window and its
// input buffer. A window is kept for the next stream when it is at least as large as that one
// needs and no larger than the stream's declared dictionary allows.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    struct State;
    State& state() { return *s_; }

private:
    std::unique_ptr<State> s_;
};

// Whether lzma_reader() decodes `chain` (LZMA with lc + lp <= 4 and pb <= 4, or LZMA2; no
// branch filter).
bool decodes(const LzmaChain& chain);

// A decoder of `chain` over `in`, with the dictionary size `dict` (the size liblzma would be
// given), on `dec` (or its own when null; `dec` outlives the reader). Failures read
// "LZMA data is truncated", `words.damaged` or `words.memory`, as the liblzma reader's do.
std::unique_ptr<io::Reader> lzma_reader(std::unique_ptr<io::Reader> in, const LzmaChain& chain, std::uint64_t dict,
                                        const LzmaWording& words, Decoder* dec = nullptr);

// Decodes the whole LZMA2 stream `in` (dictionary `dict`) into `out`: true when it ends with
// its end marker at the end of `in`, after exactly out.size() bytes of output. `slack` more
// bytes after `out` may be written with scratch (a match copy then moves whole 16-byte
// words); they hold nothing of use afterwards. Once `stop` is set it gives up (false) at the
// next chunk.
bool lzma2_decode_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t slack,
                        std::uint64_t dict, const std::atomic<bool>* stop = nullptr);

// The bytes lzma2_decode_whole() may write past the output when it is given them.
inline constexpr std::size_t kWholeSlack = 64;

}  // namespace kestravon::codec::lzmadec
