#include "fs/fs.hpp"
#include "fs/walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <stdlib.h>  // arc4random_buf
#include <stdio.h>   // renamex_np, renameatx_np
#elif defined(__linux__)
#include <sys/random.h>
#include <sys/syscall.h>
#endif

namespace kestravon::fs {

using io::IoResult;
using io::os_fail;

IoResult<void> random_bytes(std::span<std::uint8_t> out) {
#if defined(__APPLE__)
    arc4random_buf(out.data(), out.size());
    return {};
#else
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
#endif
}

IoResult<std::string> random_name_suffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t raw[6];
    std::string s;
    // Rejection sampling keeps the letters uniform: 62 * 4 = 248.
    while (s.size() < 6) {
        if (auto ok = random_bytes(raw); !ok) return tl::unexpected(ok.error());
        for (std::uint8_t b : raw)
            if (b < 248 && s.size() < 6) s += kAlphabet[b % 62];
    }
    return s;
}

IoResult<void> renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
    if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP && errno != EINVAL) return os_fail(errno);
#elif defined(__linux__) && defined(SYS_renameat2)
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, 1u /* RENAME_NOREPLACE */) == 0) return {};
    if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP) return os_fail(errno);
#endif
    // No atomic no-replace rename here: a hard link fails when the target exists.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return os_fail(errno);
    if (::unlinkat(from_dir, from, 0) != 0) return os_fail(errno);
    return {};
}

IoResult<void> rename_noreplace(const Path& from, const Path& to) {
    return renameat_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return os_fail(errno);
    return {};
}

IoResult<std::pair<Path, io::File>> create_temp_file(const Path& dir) {
    for (int attempt = 0; attempt < 65536; ++attempt) {
        auto suffix = random_name_suffix();
        if (!suffix) return tl::unexpected(suffix.error());
        Path p = dir / (".tmp" + *suffix);
        auto f = io::File::create_new(p);
        if (f) return std::make_pair(p, std::move(*f));
        if (f.error().code != EEXIST) return tl::unexpected(f.error());
    }
    return io::io_fail(IoError::msg("too many temporary files exist"));
}

IoResult<Path> create_temp_dir(const Path& dir) {
    for (int attempt = 0; attempt < 65536; ++attempt) {
        auto suffix = random_name_suffix();
        if (!suffix) return tl::unexpected(suffix.error());
        Path p = dir / (".tmp" + *suffix);
        if (::mkdir(p.c_str(), 0777) == 0) return p;
        if (errno != EEXIST) {
            int e = errno;
            return io::io_fail(IoError::msg(IoError::os(e).text() + " at path " + p.string()));
        }
    }
    return io::io_fail(IoError::msg("too many temporary files exist at path " + dir.string()));
}

Path temp_location() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return Path(t);
    return Path("/tmp");
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) (void)fs::remove_all(path_);
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) (void)fs::remove_all(path_);
}

IoResult<TempDir> TempDir::make(const std::optional<Path>& parent) {
    Path base = parent ? *parent : temp_location();
    auto p = create_temp_dir(base);
    if (!p) return tl::unexpected(p.error());
    return TempDir(*p);
}

TempFileGuard::~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

static Kind kind_of(mode_t m) {
    if (S_ISREG(m)) return Kind::File;
    if (S_ISDIR(m)) return Kind::Dir;
    if (S_ISLNK(m)) return Kind::Symlink;
    return Kind::Other;
}

namespace {

Status status_of(const struct stat& st) {
    Status s;
    s.kind = kind_of(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
    s.mtime = st.st_mtimespec.tv_sec; s.mtime_ns = static_cast<std::uint32_t>(st.st_mtimespec.tv_nsec);
    s.atime = st.st_atimespec.tv_sec; s.atime_ns = static_cast<std::uint32_t>(st.st_atimespec.tv_nsec);
    s.ctime = st.st_ctimespec.tv_sec; s.ctime_ns = static_cast<std::uint32_t>(st.st_ctimespec.tv_nsec);
    s.birthtime = st.st_birthtimespec.tv_sec; s.birthtime_ns = static_cast<std::uint32_t>(st.st_birthtimespec.tv_nsec);
#else
    s.mtime = st.st_mtim.tv_sec; s.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    s.atime = st.st_atim.tv_sec; s.atime_ns = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
    s.ctime = st.st_ctim.tv_sec; s.ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
#endif
    return s;
}

#if !defined(__APPLE__)
// The birth time, which struct stat does not carry here.
void add_birthtime(Status& s, int dir_fd, const char* name, int flags) {
    struct statx sx;
    if (::statx(dir_fd, name, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        s.birthtime = sx.stx_btime.tv_sec;
        s.birthtime_ns = sx.stx_btime.tv_nsec;
    }
}
#endif

}  // namespace

IoResult<Status> stat(const Path& p, bool follow_links) {
    struct stat st;
    int r = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (r != 0) return os_fail(errno);
    Status s = status_of(st);
#if !defined(__APPLE__)
    add_birthtime(s, AT_FDCWD, p.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
#endif
    return s;
}

IoResult<Status> stat(const io::File& f) {
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) return os_fail(errno);
    Status s = status_of(st);
#if !defined(__APPLE__)
    add_birthtime(s, f.fd(), "", AT_EMPTY_PATH);
#endif
    return s;
}

IoResult<Status> stat_at(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    Status s = status_of(st);
#if !defined(__APPLE__)
    add_birthtime(s, dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
#endif
    return s;
}

bool exists(const Path& p, bool follow_links) {
    struct stat st;
    return (follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

IoResult<void> create_dirs(const Path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return os_fail(ec.value());
    return {};
}

IoResult<void> remove_all(const Path& p) { return remove_tree(p); }

IoResult<void> remove_file(const Path& p) {
    if (::unlink(p.c_str()) != 0) return os_fail(errno);
    return {};
}

IoResult<std::vector<std::string>> list_dir(const Path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    auto names = list_dir_at(fd);
    ::close(fd);
    return names;
}

Path descriptor_path(int fd) {
#if defined(__linux__)
    // Opening it opens the same file afresh, with an offset of its own.
    return Path("/proc/self/fd/" + std::to_string(fd));
#else
    // Opening it duplicates the descriptor (io::File::open_read starts such a file at its beginning).
    return Path("/dev/fd/" + std::to_string(fd));
#endif
}

IoResult<io::File> open_read_nofollow(int dir_fd, const char* name) {
    int fd;
    do fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    return io::File(fd);
}

IoResult<io::File> unnamed_temp_file() {
    Path dir = std::filesystem::temp_directory_path();
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return io::File(fd);
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto suffix = random_name_suffix();
        if (!suffix) return tl::unexpected(suffix.error());
        Path p = dir / (".tmp" + *suffix);
        int f = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            ::unlink(p.c_str());
            return io::File(f);
        }
        if (errno != EEXIST) return io::os_fail(errno);
    }
    return io::io_fail(IoError::msg("too many temporary files exist"));
}

}  // namespace kestravon::fs
