// System layer: every call that differs between Linux and macOS lives behind these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/io.hpp"

namespace kestravon::fs {

// Fills `out` from the operating system's random source.
io::IoResult<void> random_bytes(std::span<std::uint8_t> out);
// Six random letters and digits.
io::IoResult<std::string> random_name_suffix();

// Renames `from` to `to`, failing with EEXIST when `to` exists (never replaces).
io::IoResult<void> rename_noreplace(const Path& from, const Path& to);
// Renames `from` to `to`, replacing what is at `to` (a file, or a link itself).
io::IoResult<void> rename_replace(const Path& from, const Path& to);
// The same relative to directory descriptors.
io::IoResult<void> renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Creates ".tmpXXXXXX" exclusively in `dir` (up to 65,536 attempts).
io::IoResult<std::pair<Path, io::File>> create_temp_file(const Path& dir);
// Creates a ".tmpXXXXXX" directory in `dir`.
io::IoResult<Path> create_temp_dir(const Path& dir);

// Removes the directory tree on destruction (unless released).
class TempDir {
public:
    TempDir() = default;
    explicit TempDir(Path p) : path_(std::move(p)) {}
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempDir& operator=(TempDir&& o) noexcept;
    ~TempDir();
    const Path& path() const { return path_; }
    // A fresh directory in the system's temporary location, or in `parent` when given.
    static io::IoResult<TempDir> make(const std::optional<Path>& parent = std::nullopt);

private:
    Path path_;
};

// Removes the file on destruction unless dismissed.
class TempFileGuard {
public:
    explicit TempFileGuard(Path p) : path_(std::move(p)) {}
    ~TempFileGuard();
    void dismiss() { path_.clear(); }
    const Path& path() const { return path_; }

private:
    Path path_;
};

// The system's temporary location.
Path temp_location();

// Status of a path.
enum class Kind { None, File, Dir, Symlink, Other };
struct Status {
    Kind kind = Kind::None;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t dev = 0, ino = 0;                      // together, the file's identity
    std::int64_t mtime = 0, atime = 0, ctime = 0;       // seconds
    std::uint32_t mtime_ns = 0, atime_ns = 0, ctime_ns = 0;
    std::optional<std::int64_t> birthtime;               // where the system records it
    std::uint32_t birthtime_ns = 0;
};
io::IoResult<Status> stat(const Path& p, bool follow_links);
// Status of an open file.
io::IoResult<Status> stat(const io::File& f);
// Status of `name` in the folder open at `dir_fd`, a final symbolic link not followed.
io::IoResult<Status> stat_at(int dir_fd, const std::string& name);
// Whether anything is at `p` (with `follow_links`, whether a link there leads somewhere).
bool exists(const Path& p, bool follow_links);

// Creates a directory and its missing parents (0777 before the umask).
io::IoResult<void> create_dirs(const Path& p);
// Removes a file, or a directory tree (of any depth, relative to descriptors, links not followed).
io::IoResult<void> remove_all(const Path& p);
io::IoResult<void> remove_file(const Path& p);

// Names of a directory's entries (without "." and ".."), in the order the system returns them.
io::IoResult<std::vector<std::string>> list_dir(const Path& p);

// A file in the system's temporary location that has no name (gone once it is closed).
io::IoResult<io::File> unnamed_temp_file();

// A path that opens the file open at `fd` itself, whatever its name is now.
Path descriptor_path(int fd);

// Opens `name` relative to `dir_fd` without following a final symbolic link.
io::IoResult<io::File> open_read_nofollow(int dir_fd, const char* name);

}  // namespace kestravon::fs
