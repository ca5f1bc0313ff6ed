// Moving file data in bulk: between two files inside the kernel where the system can.
#pragma once

#include <cstdint>
#include <span>

#include "io/io.hpp"

namespace kestravon::io {

// Copies up to `limit` bytes from `in`'s position to `out`'s position: inside the kernel
// where the system can and that pays (not on ext4 or tmpfs, where reads and writes through
// `scratch` cost less), else through `scratch`. Fewer bytes only at the end of `in`.
IoResult<std::uint64_t> copy_file_data(File& in, File& out, std::uint64_t limit, std::span<std::uint8_t> scratch);

// Tells the system that `f` will be read once from start to end (a hint; never fails).
void advise_sequential(File& f);

}  // namespace kestravon::io
