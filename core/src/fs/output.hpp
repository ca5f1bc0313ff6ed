// Safe output below a destination folder: folders walked from a descriptor of the destination
// without following a symbolic link, data written to a hidden temporary file and renamed into
// place. Everything that writes extracted data goes through here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/io.hpp"

namespace kestravon::fs {

// An owned directory descriptor.
class DirFd {
public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DirFd& operator=(DirFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    void reset();
    int fd_ = -1;
};

// An open folder below (or at) the destination.
struct OpenFolder {
    DirFd fd;
};

// Opens the folder at `path` (links on the way followed: the destination is the caller's).
io::IoResult<DirFd> open_dir(const Path& path);

// Steps from `dir` into the directory `name`, creating it when missing. A symbolic link
// there is never followed: passing through one is an unsafe path (of `member`).
Result<DirFd> step_into(const DirFd& dir, const std::string& name, std::string_view member);

// Whether anything is at `name` in `dir_fd`, a symbolic link included (dangling or not).
bool exists_at(int dir_fd, const std::string& name);

// The components of `target` below `dest`. `target` is `dest` joined with plain names (no
// ".", "..", NUL or empty name, at least one); anything else is an unsafe path of `member`.
Result<std::vector<std::string>> components_below(const Path& dest, const Path& target, std::string_view member);

// The folders of one extraction's destination, kept open from one member to the next: a
// member in the folder of the member before it (or below one of that folder's parents)
// reaches it without walking the path from the destination again. Every folder is entered
// from its parent's descriptor without following a symbolic link, and created where missing.
// One extraction uses one OutputFolders for all its members.
class OutputFolders {
public:
    explicit OutputFolders(Path dest);
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;
    ~OutputFolders();
    const Path& dest() const { return dest_; }
    // The folder named by `comps` below the destination (all of them; none is the
    // destination itself). `member` names the member for the UnsafePath error.
    Result<std::shared_ptr<OpenFolder>> folder(std::span<const std::string> comps, std::string_view member);
    // A fresh temporary name: ".tmp" and six random letters and digits.
    io::IoResult<std::string> temp_name();
    // Where the search for a free "stem (n).ext" beside the member at `path` starts: each
    // name found is taken by this extraction, so the next member of the same name starts
    // past it instead of probing every number again (many members of one name would
    // otherwise cost a number of probes that grows with the square of their count).
    std::uint64_t& next_variant(const Path& path) { return next_variant_.try_emplace(path.native(), 2).first->second; }

private:
    Path dest_;
    // The destination, then the folders of the last walk (names_[i] is the name of dirs_[i + 1]).
    std::vector<std::shared_ptr<OpenFolder>> dirs_;
    std::vector<std::string> names_;
    std::vector<std::uint8_t> random_;
    std::size_t random_used_ = 0;
    std::unordered_map<std::string, std::uint64_t> next_variant_;
};

// Writes one member's data under the destination without ever following a symbolic link
// below it: the target's parent is reached from a descriptor of the destination, the data
// goes to a hidden temporary file beside the target, and commit() renames it into place.
// A member that is not committed leaves nothing behind.
class MemberOutput final : public io::Writer {
public:
    // `target` is a path below the destination of `folders` (as the extraction's per-member
    // decision makes it); `member` is the member's name as stored (for the UnsafePath error).
    static Result<MemberOutput> open(OutputFolders& folders, const Path& target, std::string_view member);
    // The same with the folders walked afresh for this one output.
    static Result<MemberOutput> open(const Path& dest, const Path& target, std::string_view member);
    MemberOutput(MemberOutput&&) noexcept;
    MemberOutput& operator=(MemberOutput&&) = delete;
    ~MemberOutput() override;

    io::IoResult<void> write(std::span<const std::uint8_t> data) override;
    // From now on a write of zeros alone moves on without writing them: a hole where the
    // file system allows, zeros as read back in any case.
    void leave_holes() { holes_ = true; }
    // Closes the data file and moves it onto the target; the target's old file (or link) is replaced.
    io::IoResult<void> commit();

private:
    MemberOutput() = default;
    std::shared_ptr<OpenFolder> dir_;
    io::File file_;
    std::string tmp_name_, leaf_;
    bool committed_ = false;
    bool holes_ = false;
    bool ends_in_hole_ = false;  // the file is yet to be extended over a final hole
};

}  // namespace kestravon::fs
