// Deflate64 ("enhanced Deflate", ZIP method 9).
#pragma once

#include <memory>

#include "io/io.hpp"

namespace kestravon::codec {

// Raw Deflate64: a 64 KiB window, length code 285 with 16 extra bits and distance codes
// 30 and 31. Ends at the end of the final block; bytes after it are not read on purpose
// but may have been buffered. Damaged or truncated data is an error from read().
std::unique_ptr<io::Reader> deflate64_decoder(std::unique_ptr<io::Reader> in);

}  // namespace kestravon::codec
