// Creation internals: the per-format writers behind create().
#pragma once

#include <vector>

#include "io/io.hpp"
#include "progress.hpp"

namespace kestravon {

// The level of the Deflate, LZMA2, xz and bzip2 encoders: options.level where it is given,
// else the preset's; and the same for zstd on its own scale.
inline int codec_level(const CreateOptions& options) { return options.level ? *options.level : level(options.preset); }
inline int zstd_codec_level(const CreateOptions& options) {
    return options.level ? zstd_level(*options.level) : zstd_level(options.preset);
}

// The work of create(), reporting to a tracker of the caller's (convert and lock make one for
// all their passes); options.progress is not looked at.
Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress);

// Dispatches on options.format; the temporary file already exists (empty). The writers report
// every item and the bytes of file data they read.
Result<void> write(const std::vector<Item>& items, const std::vector<Path>& inputs, const Path& temp,
                   const CreateOptions& options, ProgressTracker& progress);

Result<void> write_zip(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                       ProgressTracker& progress);
Result<void> write_tar(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                       ProgressTracker& progress);
Result<void> write_stream(const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options,
                          ProgressTracker& progress);
// The 7z archive at the start of `temp`.
Result<void> write_sevenz(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                          ProgressTracker& progress);
// The lock magic, then a header-encrypted 7z archive through an OffsetWriter at 16.
Result<void> write_lock(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                        ProgressTracker& progress);

}  // namespace kestravon
