// Creation internals: the per-format writers behind create().
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.hpp"
#include "fs/walk.hpp"
#include "io/io.hpp"
#include "progress.hpp"

namespace kestravon {

// The level of the Deflate, LZMA2, xz and bzip2 encoders: options.level where it is given,
// else the preset's; and the same for zstd on its own scale.
inline int codec_level(const CreateOptions& options) { return options.level ? *options.level : level(options.preset); }
inline int zstd_codec_level(const CreateOptions& options) {
    return options.level ? zstd_level(*options.level) : zstd_level(options.preset);
}

// An I/O error that concerns one input, naming it by its member name.
IoError about(IoError e, std::string_view name);

// What the walk of the inputs found, in walk order. Every folder below an input is reached
// from its parent's descriptor, so no path grows with the depth of the tree.
class Walk {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Folder {
        std::uint32_t parent = kNone;  // kNone: the input itself
        std::uint32_t input = 0;
        std::uint32_t depth = 0;       // levels below the input
        std::string leaf;              // its name in its parent (raw bytes)
        fs::FileId id;
    };
    struct Entry {
        std::string name;              // the member name
        fs::Kind kind = fs::Kind::File;  // File, Dir or Symlink
        fs::Status status;             // when walked: of the entry itself; an input followed
        std::string target;            // a symbolic link's target
        std::uint32_t input = 0;
        std::uint32_t folder = kNone;  // the folder holding it; kNone for an input itself
        std::string leaf;              // its name there (raw bytes)
        bool input_is_link = false;    // an input given as a symbolic link (and followed)
        std::uint32_t own = kNone;     // a folder entry's own folder
        bool is_dir() const { return kind == fs::Kind::Dir; }
    };
    // Something below an input that the walk left where it was (a named pipe, a socket, a
    // device, or a link when links are not stored).
    struct Left {
        std::uint32_t folder = 0;
        std::string leaf;
    };

    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Walks every input in order: the input itself first, then what it holds, depth first,
    // a folder before its contents, names in byte order.
    static Result<void> collect(Walk& into, const std::vector<Path>& inputs, const CreateOptions& options);
    // One entry for each item, read from its path (the internal writers' tests use this).
    static void from_items(Walk& into, const std::vector<Item>& items);

    std::vector<Path> inputs;
    std::vector<Folder> folders;
    std::vector<Entry> entries;
    std::vector<Left> left;

    // Opens a file entry for reading by descriptor relative to its folder, never through a
    // link, never waiting on a special file; the error names the entry.
    Result<io::File> open(std::size_t entry);
    // The descriptor of a folder, reached from its input without following a link.
    io::IoResult<int> folder_fd(std::uint32_t folder);
    // The path of something in a folder, for messages (`leaf` empty: the folder itself).
    Path path_of(std::uint32_t folder, std::string_view leaf) const;

private:
    std::mutex mutex_;
    fs::FolderChain chain_;
    std::vector<std::uint32_t> chain_folders_;  // the folder at each level of the chain
};

// The work of create(), reporting to a tracker of the caller's (convert and lock make one for
// all their passes); options.progress is not looked at.
Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress);
// The same, handing back what was walked (lock removes exactly that).
Result<void> create_with(const std::vector<Path>& inputs, const Path& output, const CreateOptions& options,
                         ProgressTracker& progress, Walk& walked);

// Dispatches on options.format; the temporary file already exists (empty). The writers report
// every item and the bytes of file data they read.
Result<void> write(Walk& walk, const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options,
                   ProgressTracker& progress);

Result<void> write_zip(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress);
Result<void> write_tar(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress);
Result<void> write_stream(const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options,
                          ProgressTracker& progress);
// The 7z archive at the start of `temp`.
Result<void> write_sevenz(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress);
// The lock magic, then a header-encrypted 7z archive through an OffsetWriter at 16.
Result<void> write_lock(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress);

// The same for items read from their paths (the writers' own tests use these).
inline Result<void> write_sevenz(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                                 ProgressTracker& progress) {
    Walk walk;
    Walk::from_items(walk, items);
    return write_sevenz(walk, temp, options, progress);
}
inline Result<void> write_lock(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                               ProgressTracker& progress) {
    Walk walk;
    Walk::from_items(walk, items);
    return write_lock(walk, temp, options, progress);
}

}  // namespace kestravon
