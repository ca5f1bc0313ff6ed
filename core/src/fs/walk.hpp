// Walking a folder tree relative to directory descriptors: no path is ever longer than one
// name, so a tree of any depth can be read and removed, and no symbolic link below the top is
// followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/fs.hpp"
#include "fs/output.hpp"
#include "io/io.hpp"

namespace kestravon::fs {

// The names in the folder open at `dir_fd` (without "." and ".."), in the order the system
// returns them.
io::IoResult<std::vector<std::string>> list_dir_at(int dir_fd);
// The target of the symbolic link `name` in `dir_fd`.
io::IoResult<std::string> read_link_at(int dir_fd, const std::string& name);
// Opens the regular file `name` in `dir_fd` for reading, never through a final symbolic link
// and never waiting: a named pipe, a device or a socket is refused with "not a regular file".
io::IoResult<io::File> open_regular_at(int dir_fd, const std::string& name);

// The folders from a walk's top folder down to the one in use. Each is reached from its
// parent's descriptor without following a symbolic link and must be the folder the walk saw
// there (by identity). Only a bounded number of descriptors stay open, whatever the depth:
// a folder whose descriptor was closed is opened again from the nearest open one above it.
class FolderChain {
public:
    // Starts at `top` (links on the way followed: the top is the caller's), which must be
    // `id` when one is given.
    io::IoResult<void> start(const Path& top, std::optional<FileId> id = std::nullopt);
    bool started() const { return !levels_.empty(); }
    // Levels below the top.
    std::size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
    // Keeps the top and the first `n` levels below it.
    void truncate(std::size_t n);
    // Adds the folder `name` of the last level, which must be `id`; opened when first needed.
    void push(std::string name, FileId id);
    // The name of level `level` (1 and below; the top has none).
    const std::string& name(std::size_t level) const { return levels_[level].name; }
    // The descriptor of the last level.
    io::IoResult<int> fd();

private:
    struct Level {
        std::string name;
        FileId id;
        DirFd fd;
    };
    // Closes descriptors that are neither near the last level nor on the sparse checkpoints.
    void trim();
    std::vector<Level> levels_;
    std::size_t open_ = 0;
};

// Removes `p` and, when it is a folder, everything in it, never following a symbolic link
// (a link at `p` is removed itself). Nothing at `p` is no failure.
io::IoResult<void> remove_tree(const Path& p);

}  // namespace kestravon::fs
