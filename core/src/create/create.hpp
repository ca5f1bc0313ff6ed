// Creation internals: the per-format writers behind create().
#pragma once

#include <vector>

#include "io/io.hpp"

namespace kestravon {

// Dispatches on options.format; the temporary file already exists (empty).
Result<void> write(const std::vector<Item>& items, const std::vector<Path>& inputs, const Path& temp,
                   const CreateOptions& options);

Result<void> write_zip(const std::vector<Item>& items, const Path& temp, const CreateOptions& options);
Result<void> write_tar(const std::vector<Item>& items, const Path& temp, const CreateOptions& options);
Result<void> write_stream(const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options);
// The 7z archive at the start of `temp`.
Result<void> write_sevenz(const std::vector<Item>& items, const Path& temp, const CreateOptions& options);
// The lock magic, then a header-encrypted 7z archive through an OffsetWriter at 16.
Result<void> write_lock(const std::vector<Item>& items, const Path& temp, const CreateOptions& options);

}  // namespace kestravon
