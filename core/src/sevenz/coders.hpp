// Decoders for the coders a 7z folder chains together.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "codec/lzma.hpp"
#include "io/io.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/archive.hpp"

namespace kestravon::sevenz {

// Decoder state that outlives one block: the LZMA decoders, their dictionaries and input buffers.
using CoderPool = codec::LzmaPool;

struct DecodeContext {
    std::string_view password;  // empty: none given
    KeyCache& keys;
    CoderPool* pool = nullptr;  // where decoders are borrowed from; nullptr: each block has its own
    unsigned threads = 1;       // the workers a BZip2 coder's blocks or an LZMA2 stream's pieces decode on
};

// A branch-converter filter; liblzma decodes these only in one chain with the LZMA coder below them.
bool is_branch_filter(std::uint64_t id);
bool is_lzma_family(std::uint64_t id);
// The method's name for messages ("LZMA2", "BCJ2", or the id in hex).
std::string method_name(std::uint64_t id);

// Builds the decoder of one coder over its input streams (in the order of its input indices);
// the result yields at most `out_size` bytes. `below`, when given, is the LZMA or LZMA2 coder
// whose output feeds this branch filter: then `inputs` are that coder's inputs and both are
// decoded as one chain (`below_size` is its output size).
SzResult<std::unique_ptr<io::Reader>> make_decoder(const Coder& coder, std::vector<std::unique_ptr<io::Reader>> inputs,
                                                   std::uint64_t out_size, DecodeContext& ctx,
                                                   const Coder* below = nullptr, std::uint64_t below_size = 0);

// Reads at most `limit` bytes of an owned reader. With `exact`, ending early is an error.
class CappedReader final : public io::Reader {
public:
    CappedReader(std::unique_ptr<io::Reader> in, std::uint64_t limit, bool exact)
        : in_(std::move(in)), left_(limit), exact_(exact) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    std::unique_ptr<io::Reader> in_;
    std::uint64_t left_;
    bool exact_;
};

// One byte range of a shared seekable source, read with its own position.
class SectionReader final : public io::Reader {
public:
    SectionReader(io::Reader& src, std::uint64_t start, std::uint64_t size)
        : src_(src), pos_(start), end_(start + size) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    io::Reader& src_;
    std::uint64_t pos_, end_;
    std::unique_ptr<std::uint8_t[]> buf_;  // only for small reads; large ones go straight to the caller
    std::size_t bpos_ = 0, bend_ = 0;
};

}  // namespace kestravon::sevenz
