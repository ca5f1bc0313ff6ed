// Compression methods of ZIP entries.
#pragma once

#include <cstdint>
#include <memory>

#include "io/io.hpp"
#include "zip/format.hpp"

namespace kestravon::zip {

// The decoder for `method` over the entry's (decrypted) compressed bytes, or
// "compression method not supported: N". `size` is the entry's declared
// uncompressed size; `flags` its general-purpose flags. `threads`: the workers a method that
// decodes in parallel (bzip2) may use.
ZipResult<std::unique_ptr<io::Reader>> method_decoder(std::uint16_t method, std::uint16_t flags, std::uint64_t size,
                                                      std::unique_ptr<io::Reader> in, unsigned threads = 1);

// Method 14: a 4-byte version and properties-size header, 5 bytes of LZMA
// properties, then raw LZMA data, ended by an end marker (flag bit 1) or by the
// declared size.
std::unique_ptr<io::Reader> lzma_decoder(std::unique_ptr<io::Reader> in, std::uint64_t size, bool end_marker);

}  // namespace kestravon::zip
