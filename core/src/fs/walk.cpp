#include "fs/walk.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestravon::fs {

namespace {

// Descriptors a chain keeps open at most before it closes some; the levels just above the one
// in use stay open, and so do sparse checkpoints above them, so that going up again opens a
// bounded number of folders.
constexpr std::size_t kMaxOpen = 320;
constexpr std::size_t kNearLevels = 64;
constexpr std::size_t kCheckpoints = 192;

io::IoResult<FileId> checked_identity(int fd, const std::optional<FileId>& want) {
    auto id = identity(fd);
    if (!id) return tl::unexpected(id.error());
    if (want && *id != *want) return io::io_fail(IoError::msg("the folder was replaced"));
    return *id;
}

}  // namespace

io::IoResult<std::vector<std::string>> list_dir_at(int dir_fd) {
    int fd;
    do fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::os_fail(errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return io::os_fail(e);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    int err = errno;
    ::closedir(d);
    if (err) return io::os_fail(err);
    return names;
}

io::IoResult<std::string> read_link_at(int dir_fd, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (n < 0) return io::os_fail(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

io::IoResult<io::File> open_regular_at(int dir_fd, const std::string& name) {
    int fd;
    do fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::os_fail(errno);
    io::File f(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return io::os_fail(errno);
    if (!S_ISREG(st.st_mode)) return io::io_fail(IoError::msg("not a regular file"));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return io::os_fail(errno);
    return f;
}

// ---------------------------------------------------------------- FolderChain

io::IoResult<void> FolderChain::start(const Path& top, std::optional<FileId> id) {
    levels_.clear();
    open_ = 0;
    auto fd = open_dir(top);
    if (!fd) return tl::unexpected(fd.error());
    auto got = checked_identity(fd->get(), id);
    if (!got) return tl::unexpected(got.error());
    levels_.push_back(Level{std::string(), *got, std::move(*fd)});
    open_ = 1;
    return {};
}

void FolderChain::truncate(std::size_t n) {
    while (levels_.size() > n + 1) {
        if (levels_.back().fd.get() >= 0) --open_;
        levels_.pop_back();
    }
}

void FolderChain::push(std::string name, FileId id) { levels_.push_back(Level{std::move(name), id, DirFd()}); }

io::IoResult<int> FolderChain::fd() {
    if (levels_.empty()) return io::io_fail(IoError::msg("no folder is open"));
    std::size_t last = levels_.size() - 1;
    if (levels_[last].fd.get() >= 0) return levels_[last].fd.get();
    std::size_t from = last;
    while (levels_[from].fd.get() < 0) --from;  // the top is always open
    for (std::size_t i = from + 1; i <= last; ++i) {
        auto next = open_dir_at(levels_[i - 1].fd.get(), levels_[i].name);
        if (!next) return tl::unexpected(next.error());
        if (auto ok = checked_identity(next->get(), levels_[i].id); !ok) return tl::unexpected(ok.error());
        levels_[i].fd = std::move(*next);
        ++open_;
    }
    if (open_ > kMaxOpen) trim();
    return levels_[last].fd.get();
}

void FolderChain::trim() {
    const std::size_t last = levels_.size() - 1;
    std::size_t stride = 64;
    while (last / stride > kCheckpoints) stride *= 2;
    for (std::size_t i = 1; i + kNearLevels <= last; ++i) {
        if (i % stride == 0 || levels_[i].fd.get() < 0) continue;
        levels_[i].fd = DirFd();
        --open_;
    }
}

// ---------------------------------------------------------------- removal

io::IoResult<void> remove_tree(const Path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? io::IoResult<void>() : io::os_fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io::os_fail(errno);
        return {};
    }
    FolderChain chain;
    if (auto ok = chain.start(p, FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        !ok)
        return ok;
    // The names of each level not yet removed: a folder is read once, when it is entered.
    std::vector<std::vector<std::string>> pending;
    auto enter = [&]() -> io::IoResult<void> {
        auto fd = chain.fd();
        if (!fd) return tl::unexpected(fd.error());
        auto names = list_dir_at(*fd);
        if (!names) return tl::unexpected(names.error());
        pending.push_back(std::move(*names));
        return {};
    };
    if (auto ok = enter(); !ok) return ok;
    while (!pending.empty()) {
        if (pending.back().empty()) {
            pending.pop_back();
            if (chain.depth() == 0) break;
            std::string leaf = chain.name(chain.depth());
            chain.truncate(chain.depth() - 1);
            auto fd = chain.fd();
            if (!fd) return tl::unexpected(fd.error());
            if (::unlinkat(*fd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return io::os_fail(errno);
            continue;
        }
        std::string name = std::move(pending.back().back());
        pending.back().pop_back();
        auto fd = chain.fd();
        if (!fd) return tl::unexpected(fd.error());
        struct stat sub;
        if (::fstatat(*fd, name.c_str(), &sub, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return io::os_fail(errno);
        }
        if (!S_ISDIR(sub.st_mode)) {
            if (::unlinkat(*fd, name.c_str(), 0) != 0 && errno != ENOENT) return io::os_fail(errno);
            continue;
        }
        chain.push(std::move(name),
                   FileId{static_cast<std::uint64_t>(sub.st_dev), static_cast<std::uint64_t>(sub.st_ino)});
        if (auto ok = enter(); !ok) return ok;
    }
    chain = FolderChain();
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return io::os_fail(errno);
    return {};
}

}  // namespace kestravon::fs
