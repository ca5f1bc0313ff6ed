// Safe output below a destination folder: folders walked from a descriptor of the destination
// without following a symbolic link, data written to a hidden temporary file and renamed into
// place. Everything that writes extracted data goes through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/io.hpp"

namespace kestravon::fs {

class OutputFolders;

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
    explicit OpenFolder(DirFd d) : fd(std::move(d)) {}
    DirFd fd;
    // Whether a file made here gets exactly the permission bits it is created with (the umask
    // alone applies, no inherited access list): 1 yes, 0 no, -1 not yet known.
    std::atomic<int> exact_bits{-1};
    // The file system refused a file without a name here: data files get hidden names.
    std::atomic<bool> named_only{false};
};

// Which file an open descriptor is: two descriptors of the same file have the same identity.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};
io::IoResult<FileId> identity(int fd);
// The identity of `name` in `dir_fd` itself (a link is not followed).
io::IoResult<FileId> identity_at(int dir_fd, const std::string& name);

// Opens the folder at `path` (links on the way followed: the destination is the caller's).
io::IoResult<DirFd> open_dir(const Path& path);
// Opens the existing folder `name` in `dir_fd` without following a link there.
io::IoResult<DirFd> open_dir_at(int dir_fd, const std::string& name);
// Opens the existing folder named by `comps` below `dir_fd`, each step without following a link.
io::IoResult<DirFd> open_dirs_at(int dir_fd, std::span<const std::string> comps);
// Creates the folder `name` in `dir_fd` (0777 before the umask); EEXIST when anything is there.
io::IoResult<void> make_dir_at(int dir_fd, const std::string& name);
// Removes the file (or link) `name` in `dir_fd`.
io::IoResult<void> remove_at(int dir_fd, const std::string& name);

// A modification time to give a file: seconds since 1970 and nanoseconds.
struct Stamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
// The permission bits the process's umask takes away from what it creates.
std::uint32_t process_umask();
// Gives the open file or folder `fd` the permission bits `mode` and the modification time
// `mtime` (its access time is left as it is), each where given.
io::IoResult<void> restore_at_fd(int fd, std::optional<std::uint32_t> mode, std::optional<Stamp> mtime);
// Gives the link `name` in `dir_fd` itself (never what it leads to) the modification time.
io::IoResult<void> restore_link_time(int dir_fd, const std::string& name, Stamp mtime);

// Makes a link named `leaf` in `dir_fd`: `make` creates it under the temporary name it is
// given (returning 0, or -1 with errno set), and it is renamed onto `leaf` as
// MemberOutput::commit() moves a file; with `next_name`, nothing is ever replaced and a name
// taken is passed over for the next one it gives. Returns the name the link has.
io::IoResult<std::string> place_link(OutputFolders& folders, int dir_fd, std::string leaf,
                                     const std::function<int(const char* tmp)>& make,
                                     const std::function<std::string()>& next_name);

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
    // The same for a destination that is open already: `root` is the folder at `dest`.
    OutputFolders(Path dest, DirFd root);
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;
    ~OutputFolders();
    const Path& dest() const { return dest_; }
    // The destination itself, opened on first need.
    Result<std::shared_ptr<OpenFolder>> root();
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
// goes to a file without a name in the target's folder (where the file system makes one;
// a hidden temporary file beside the target otherwise), and commit() gives it the target's
// name (links it, or renames the temporary file). A member that is not committed leaves
// nothing behind, even when the process dies while writing it.
class MemberOutput final : public io::Writer {
public:
    // `target` is a path below the destination of `folders` (as the extraction's per-member
    // decision makes it); `member` is the member's name as stored (for the UnsafePath error).
    // `mode`, where given, is the permission bits the file is to have (as restore() gives
    // them): the file is created with them where that gives exactly those bits.
    static Result<MemberOutput> open(OutputFolders& folders, const Path& target, std::string_view member,
                                     std::optional<std::uint32_t> mode = std::nullopt);
    // The same with the folders walked afresh for this one output.
    static Result<MemberOutput> open(const Path& dest, const Path& target, std::string_view member);
    MemberOutput(MemberOutput&&) noexcept;
    MemberOutput& operator=(MemberOutput&&) = delete;
    ~MemberOutput() override;

    io::IoResult<void> write(std::span<const std::uint8_t> data) override;
    // From now on a write of zeros alone moves on without writing them: a hole where the
    // file system allows, zeros as read back in any case.
    void leave_holes() { holes_ = true; }
    // Closes the data file and moves (or links) it onto the target; the target's old file (or
    // link) is replaced, unless never_replace() was asked.
    io::IoResult<void> commit();
    // The part of commit() that touches only the data file (its length, bits, time and
    // identity, then closing it unless it is yet to be linked by its descriptor), which may run on another thread than the one that opened the
    // output; commit() then only moves it into place.
    io::IoResult<void> seal();

    // Makes commit() never replace anything: a name taken by then is passed over for the next
    // one `next_name` gives (a name in the same folder).
    void never_replace(std::function<std::string()> next_name) { next_name_ = std::move(next_name); }
    // Asks commit() to note the file's identity, for id().
    void note_identity() { note_id_ = true; }
    // Asks commit() to give the file these permission bits and this modification time
    // (each where given) once all of its data is written, before it is moved into place.
    void restore(std::optional<std::uint32_t> mode, std::optional<Stamp> mtime) {
        mode_ = mode;
        mtime_ = mtime;
    }
    // The folder the member goes into, its name there and (once committed, if asked) the file's identity.
    const std::shared_ptr<OpenFolder>& folder() const { return dir_; }
    const std::string& leaf() const { return leaf_; }
    const FileId& id() const { return id_; }

private:
    MemberOutput() = default;
    io::IoResult<void> place_unnamed(int dir_fd);
    io::IoResult<void> place_named(int dir_fd);
    std::shared_ptr<OpenFolder> dir_;
    io::File file_;
    std::string tmp_name_, leaf_;
    FileId id_;
    std::function<std::string()> next_name_;
    std::optional<std::uint32_t> mode_;
    std::optional<Stamp> mtime_;
    std::optional<std::uint32_t> created_bits_;  // the bits the file was created with, exactly
    bool note_id_ = false;
    bool unnamed_ = false;  // the data file has no name yet
    bool committed_ = false;
    bool sealed_ = false;
    bool holes_ = false;
    bool ends_in_hole_ = false;  // the file is yet to be extended over a final hole
};

}  // namespace kestravon::fs
