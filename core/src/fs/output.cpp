#include "fs/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fs/fs.hpp"
#include "fs/path_components.hpp"

namespace kestravon::fs {

namespace {

// Folders kept open below the destination at most: deeper ones are walked for each member.
constexpr std::size_t kMaxOpenLevels = 64;
// Random bytes drawn at once for temporary names (one name takes six or a few more).
constexpr std::size_t kRandomPool = 1024;

Error io_error(int code) { return Error::io(IoError::os(code)); }

// Files without a name are given one through /proc/self/fd where the process may not link a
// descriptor itself; without /proc they are not used (a data file gets a hidden name).
// -1: not yet known.
std::atomic<int> g_unnamed_files{-1};
// Whether linking a descriptor itself works (it takes a privilege); else /proc is the way.
std::atomic<bool> g_link_descriptor{true};

bool unnamed_files() {
    int v = g_unnamed_files.load(std::memory_order_relaxed);
    if (v < 0) {
        v = ::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0 ? 1 : 0;
        g_unnamed_files.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

// Gives the file without a name open at `fd` the name `name` in `dir_fd`: 0, or -1 and errno
// (EEXIST when the name is taken: nothing is ever replaced).
int link_unnamed(int fd, int dir_fd, const char* name) {
    if (g_link_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return -1;
    }
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, dir_fd, name, AT_SYMLINK_FOLLOW) != 0) return -1;
    g_link_descriptor.store(false, std::memory_order_relaxed);
    return 0;
}

// Whether a file created in `folder` with a mode gets exactly those bits: the umask alone
// applies unless the folder passes on a default access list.
bool exact_bits(OpenFolder& folder) {
    int v = folder.exact_bits.load(std::memory_order_relaxed);
    if (v < 0) {
        ssize_t n = ::fgetxattr(folder.fd.get(), "system.posix_acl_default", nullptr, 0);
        v = (n < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)) ? 1 : 0;
        folder.exact_bits.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

// A hidden name for a moment: ".tmp" and six random letters and digits.
io::IoResult<std::string> scratch_name() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t raw[6];
    if (auto ok = random_bytes(raw); !ok) return tl::unexpected(ok.error());
    std::string name = ".tmp";
    for (std::uint8_t b : raw) name += kAlphabet[b % 62];
    return name;
}

}  // namespace

// Setting -1 makes a repeated reset harmless and prevents closing a number the system has since
// given to another file.
void DirFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A symbolic link at `path` itself is followed. The stricter rule of step_into begins below this
// folder.
io::IoResult<DirFd> open_dir(const Path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::os_fail(errno);
    return DirFd(fd);
}

io::IoResult<FileId> identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return io::os_fail(errno);
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

io::IoResult<FileId> identity_at(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io::os_fail(errno);
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

io::IoResult<DirFd> open_dir_at(int dir_fd, const std::string& name) {
    int fd;
    do fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::os_fail(errno);
    return DirFd(fd);
}

io::IoResult<DirFd> open_dirs_at(int dir_fd, std::span<const std::string> comps) {
    DirFd cur;
    int at = dir_fd;
    // The first step reopens `dir_fd` itself, so that the result is always a descriptor of its own.
    if (comps.empty()) return open_dir_at(dir_fd, ".");
    for (const auto& c : comps) {
        auto next = open_dir_at(at, c);
        if (!next) return tl::unexpected(next.error());
        cur = std::move(*next);
        at = cur.get();
    }
    return cur;
}

io::IoResult<void> make_dir_at(int dir_fd, const std::string& name) {
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) return io::os_fail(errno);
    return {};
}

io::IoResult<void> remove_at(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return io::os_fail(errno);
    return {};
}

std::uint32_t process_umask() {
    // Read without changing it where the system tells it; else set and put back at once.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        std::optional<std::uint32_t> found;
        while (std::fgets(line, sizeof line, f)) {
            unsigned v = 0;
            if (std::sscanf(line, "Umask: %o", &v) == 1) {
                found = v & 0777;
                break;
            }
        }
        std::fclose(f);
        if (found) return *found;
    }
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    mode_t old = ::umask(022);
    ::umask(old);
    return static_cast<std::uint32_t>(old) & 0777;
}

namespace {
struct timespec to_timespec(Stamp t) {
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = static_cast<long>(std::min<std::uint32_t>(t.nanoseconds, 999999999));
    return ts;
}
}  // namespace

io::IoResult<void> restore_at_fd(int fd, std::optional<std::uint32_t> mode, std::optional<Stamp> mtime) {
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0) return io::os_fail(errno);
    if (mtime) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = to_timespec(*mtime);
        if (::futimens(fd, times) != 0) return io::os_fail(errno);
    }
    return {};
}

io::IoResult<void> restore_link_time(int dir_fd, const std::string& name, Stamp mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = to_timespec(mtime);
    if (::utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return io::os_fail(errno);
    return {};
}

io::IoResult<std::string> place_link(OutputFolders& folders, int dir_fd, std::string leaf,
                                     const std::function<int(const char* tmp)>& make,
                                     const std::function<std::string()>& next_name) {
    std::string tmp;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 65536) return io::io_fail(IoError::msg("too many temporary files exist"));
        auto name = folders.temp_name();
        if (!name) return tl::unexpected(name.error());
        if (make(name->c_str()) == 0) {
            tmp = std::move(*name);
            break;
        }
        if (errno != EEXIST) return io::os_fail(errno);
    }
    auto drop = [&] { ::unlinkat(dir_fd, tmp.c_str(), 0); };
    if (next_name) {
        for (int attempt = 0; attempt < 65536; ++attempt) {
            auto moved = renameat_noreplace(dir_fd, tmp.c_str(), dir_fd, leaf.c_str());
            if (moved) return leaf;
            if (moved.error().code != EEXIST) {
                drop();
                return tl::unexpected(moved.error());
            }
            leaf = next_name();
        }
        drop();
        return io::io_fail(IoError::msg("too many files of that name exist"));
    }
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
        int err = errno;
        drop();
        return io::os_fail(err);
    }
    // A rename onto another name of the same file leaves both names: the temporary one goes.
    if (exists_at(dir_fd, tmp)) drop();
    return leaf;
}

Result<DirFd> step_into(const DirFd& dir, const std::string& name, std::string_view member) {
    auto open_sub = [&] {
        int fd;
        do fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    // Most members land in folders that exist already: open first, create only when missing.
    int fd = open_sub();
    if (fd >= 0) return DirFd(fd);
    if (errno == ENOENT) {
        // EEXIST is tolerated because something may have appeared since the first attempt. The
        // second open, again without following links, decides whether it is a usable folder.
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(io_error(errno));
        fd = open_sub();
        if (fd >= 0) return DirFd(fd);
    }
    // Kept because fstatat below may overwrite it, and this is the error to report.
    int err = errno;
    struct stat st;
    // The errno of the failed open does not clearly identify a link, so the entry is examined
    // itself: a link is reported as an unsafe path, anything else as the original I/O error.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(Error::unsafe_path(std::string(member)));
    return fail(io_error(err));
}

// Links are not followed, so a dangling one counts as existing.
bool exists_at(int dir_fd, const std::string& name) {
    struct stat st;
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A purely textual check: with dest "/out", target "/out/a/b" gives "a" and "b". Nothing on disk
// is consulted, which is why step_into still has to refuse links.
Result<std::vector<std::string>> components_below(const Path& dest, const Path& target, std::string_view member) {
    const std::string& d = dest.native();
    const std::string& t = target.native();
    // A target equal to the destination is refused too, which guarantees that `rest` is not empty
    // when its first character is read below.
    if (t.size() <= d.size() || t.compare(0, d.size(), d) != 0) return fail(Error::unsafe_path(std::string(member)));
    std::string_view rest(t);
    rest.remove_prefix(d.size());
    // Without this, "/outer/x" would pass as lying below "/out", since it shares the prefix and
    // leaves "er/x".
    if (!d.empty() && d.back() != '/' && rest.front() != '/') return fail(Error::unsafe_path(std::string(member)));
    std::vector<std::string> comps;
    bool plain = for_each_component(rest, [&](std::string_view c) {
        // ".." could climb out of the destination, and a NUL would cut the name short when it
        // reaches the system as a C string.
        if (c == "." || c == ".." || c.find('\0') != std::string_view::npos) return false;
        comps.emplace_back(c);
        return true;
    });
    // An empty list would leave MemberOutput::open without a leaf name to take from its end.
    if (!plain || comps.empty()) return fail(Error::unsafe_path(std::string(member)));
    return comps;
}

// ---------------------------------------------------------------- OutputFolders

OutputFolders::OutputFolders(Path dest) : dest_(std::move(dest)) {}

OutputFolders::OutputFolders(Path dest, DirFd root) : dest_(std::move(dest)) {
    dirs_.push_back(std::make_shared<OpenFolder>(std::move(root)));
}

Result<std::shared_ptr<OpenFolder>> OutputFolders::root() {
    if (dirs_.empty()) {
        auto d = open_dir(dest_);
        if (!d) return fail(Error::io(std::move(d.error())));
        dirs_.push_back(std::make_shared<OpenFolder>(std::move(*d)));
    }
    return dirs_.front();
}

OutputFolders::~OutputFolders() = default;

Result<std::shared_ptr<OpenFolder>> OutputFolders::folder(std::span<const std::string> comps, std::string_view member) {
    if (auto r = root(); !r) return fail(std::move(r.error()));
    // The folders this walk shares with the last one stay open; the others are let go.
    std::size_t keep = 0;
    while (keep < names_.size() && keep < comps.size() && names_[keep] == comps[keep]) ++keep;
    names_.resize(keep);
    dirs_.resize(keep + 1);
    std::shared_ptr<OpenFolder> cur = dirs_.back();
    for (std::size_t i = keep; i < comps.size(); ++i) {
        auto next = step_into(cur->fd, comps[i], member);
        if (!next) return fail(next.error());
        cur = std::make_shared<OpenFolder>(std::move(*next));
        if (names_.size() == i && names_.size() < kMaxOpenLevels) {
            names_.push_back(comps[i]);
            dirs_.push_back(cur);
        }
    }
    return cur;
}

// The length of 10 is the four characters of ".tmp" plus six random ones. Drawing bytes from a
// pool saves a system call for each name.
io::IoResult<std::string> OutputFolders::temp_name() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    // Rejection sampling keeps the letters uniform: 62 * 4 = 248.
    while (name.size() < 10) {
        if (random_used_ == random_.size()) {
            random_.resize(kRandomPool);
            if (auto ok = random_bytes(random_); !ok) {
                // Emptying the pool makes both sizes zero, so the next call draws afresh instead
                // of using bytes that were never filled.
                random_.clear();
                random_used_ = 0;
                return tl::unexpected(ok.error());
            }
            random_used_ = 0;
        }
        std::uint8_t b = random_[random_used_++];
        if (b < 248) name += kAlphabet[b % 62];
    }
    return name;
}

// ---------------------------------------------------------------- MemberOutput

Result<MemberOutput> MemberOutput::open(const Path& dest, const Path& target, std::string_view member) {
    // The local folder cache ends with this call, but the result shares ownership of its parent
    // folder, which therefore stays open.
    OutputFolders folders(dest);
    return open(folders, target, member);
}

Result<MemberOutput> MemberOutput::open(OutputFolders& folders, const Path& target, std::string_view member,
                                        std::optional<std::uint32_t> mode) {
    if (member.find('\0') != std::string_view::npos) return fail(Error::unsafe_path(std::string(member)));
    auto comps = components_below(folders.dest(), target, member);
    if (!comps) return fail(comps.error());
    auto parent = folders.folder(std::span(*comps).first(comps->size() - 1), member);
    if (!parent) return fail(parent.error());

    MemberOutput out;
    out.dir_ = std::move(*parent);
    out.leaf_ = std::move(comps->back());
    const int dir_fd = out.dir_->fd.get();
    // Created with its bits where that gives exactly them: no change of mode afterwards.
    mode_t create_mode = 0666;
    if (mode && exact_bits(*out.dir_)) {
        create_mode = static_cast<mode_t>(*mode & 0777);
        out.created_bits_ = *mode & 0777;
    }
    if (!out.dir_->named_only.load(std::memory_order_relaxed) && unnamed_files()) {
        // A file without a name until commit() links it: a crash leaves nothing behind.
        int fd;
        do fd = ::openat(dir_fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, create_mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.file_ = io::File(fd);
            out.unnamed_ = true;
            return out;
        }
        // A file system (or a kernel) without such files says so; any other failure is met
        // again by the named file.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            out.dir_->named_only.store(true, std::memory_order_relaxed);
    }
    for (int attempt = 0; attempt < 65536; ++attempt) {
        auto tmp = folders.temp_name();
        if (!tmp) return fail(Error::io(tmp.error()));
        int fd;
        do fd = ::openat(dir_fd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.file_ = io::File(fd);
            out.tmp_name_ = std::move(*tmp);
            return out;
        }
        if (errno != EEXIST) return fail(io_error(errno));
    }
    return fail(Error::io(IoError::msg("too many temporary files exist")));
}

MemberOutput::MemberOutput(MemberOutput&& o) noexcept
    : dir_(std::move(o.dir_)), file_(std::move(o.file_)), tmp_name_(std::move(o.tmp_name_)), leaf_(std::move(o.leaf_)),
      id_(o.id_), next_name_(std::move(o.next_name_)), mode_(o.mode_), mtime_(o.mtime_), created_bits_(o.created_bits_),
      note_id_(o.note_id_), unnamed_(o.unnamed_), committed_(o.committed_), sealed_(o.sealed_), holes_(o.holes_),
      ends_in_hole_(o.ends_in_hole_) {
    o.tmp_name_.clear();
    o.committed_ = true;
}

// The file is closed before its name is removed. The committed flag matters because after the
// rename the temporary name is no longer this object's.
MemberOutput::~MemberOutput() {
    file_ = io::File();
    if (!committed_ && dir_ && !tmp_name_.empty()) ::unlinkat(dir_->fd.get(), tmp_name_.c_str(), 0);
}

io::IoResult<void> MemberOutput::write(std::span<const std::uint8_t> data) {
    if (!file_.valid()) return io::io_fail(IoError::msg("member output is closed"));
    if (data.empty()) return {};
    // With holes on, a block of zeros only moves the position forward, leaving a gap that reads
    // back as zeros. One non-zero byte causes the whole block to be written.
    if (holes_ && std::all_of(data.begin(), data.end(), [](std::uint8_t c) { return c == 0; })) {
        if (data.size() > static_cast<std::size_t>(INT64_MAX)) return io::io_fail(IoError::msg("hole is too large"));
        if (auto pos = file_.seek(static_cast<std::int64_t>(data.size()), io::Whence::Cur); !pos)
            return tl::unexpected(pos.error());
        ends_in_hole_ = true;
        return {};
    }
    ends_in_hole_ = false;
    return file_.write(data);
}

io::IoResult<void> MemberOutput::seal() {
    if (committed_ || !file_.valid()) return io::io_fail(IoError::msg("member output is closed"));
    if (ends_in_hole_) {
        // A hole at the end is only a length: the file is extended to it.
        auto end = file_.seek(0, io::Whence::Cur);
        if (!end) return tl::unexpected(end.error());
        int r;
        do r = ::ftruncate(file_.fd(), static_cast<off_t>(*end));
        while (r != 0 && errno == EINTR);
        if (r != 0) return io::os_fail(errno);
        ends_in_hole_ = false;
    }
    // Bits the file was created with need no change.
    std::optional<std::uint32_t> chmod = mode_;
    if (chmod && created_bits_ && (*chmod & 0777) == *created_bits_) chmod.reset();
    if (chmod || mtime_)
        if (auto ok = restore_at_fd(file_.fd(), chmod, mtime_); !ok) return ok;
    if (note_id_) {
        auto id = identity(file_.fd());
        if (!id) return tl::unexpected(id.error());
        id_ = *id;
    }
    // A file without a name stays open: it is linked into place through its descriptor.
    if (!unnamed_)
        if (auto ok = file_.close(); !ok) return ok;
    sealed_ = true;
    return {};
}

io::IoResult<void> MemberOutput::commit() {
    if (!sealed_)
        if (auto ok = seal(); !ok) return ok;
    if (committed_) return io::io_fail(IoError::msg("member output is closed"));
    const int dir_fd = dir_->fd.get();
    if (unnamed_) return place_unnamed(dir_fd);
    return place_named(dir_fd);
}

io::IoResult<void> MemberOutput::place_unnamed(int dir_fd) {
    const int fd = file_.fd();
    for (int attempt = 0; attempt < 65536; ++attempt) {
        if (link_unnamed(fd, dir_fd, leaf_.c_str()) == 0) {
            // The data is all there only once the file closes without a fault.
            if (auto ok = file_.close(); !ok) {
                ::unlinkat(dir_fd, leaf_.c_str(), 0);
                return ok;
            }
            committed_ = true;
            return {};
        }
        if (errno != EEXIST) return io::os_fail(errno);
        if (!next_name_) break;
        leaf_ = next_name_();
    }
    if (next_name_) return io::io_fail(IoError::msg("too many files of that name exist"));
    // Something is at the name, to be replaced: linked under a hidden name, then renamed onto it.
    for (int attempt = 0; attempt < 65536; ++attempt) {
        auto tmp = scratch_name();
        if (!tmp) return tl::unexpected(tmp.error());
        if (link_unnamed(fd, dir_fd, tmp->c_str()) == 0) {
            tmp_name_ = std::move(*tmp);
            unnamed_ = false;
            if (auto ok = file_.close(); !ok) return ok;
            return place_named(dir_fd);
        }
        if (errno != EEXIST) return io::os_fail(errno);
    }
    return io::io_fail(IoError::msg("too many temporary files exist"));
}

io::IoResult<void> MemberOutput::place_named(int dir_fd) {
    if (next_name_) {
        for (int attempt = 0; attempt < 65536; ++attempt) {
            auto moved = renameat_noreplace(dir_fd, tmp_name_.c_str(), dir_fd, leaf_.c_str());
            if (moved) {
                committed_ = true;
                return {};
            }
            if (moved.error().code != EEXIST) return moved;
            leaf_ = next_name_();
        }
        return io::io_fail(IoError::msg("too many files of that name exist"));
    }
    // renameat replaces a file or a symbolic link at the target itself, never a link's target.
    if (::renameat(dir_fd, tmp_name_.c_str(), dir_fd, leaf_.c_str()) != 0) return io::os_fail(errno);
    committed_ = true;
    return {};
}

}  // namespace kestravon::fs
