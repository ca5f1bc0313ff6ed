#include "io/transfer.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace kestravon::io {

namespace {

#ifdef __linux__
// Whether copy_file_range can do better than reads and writes into `fd`'s file system. On ext4
// and tmpfs it copies inside the kernel page by page through a pipe, which costs more CPU time
// than reads and writes through a buffer that stays in the cache (about 28 against 24 ms for
// 100 MiB on ext4, 53 against 50 on tmpfs); elsewhere it may share the blocks (btrfs, XFS) or
// have the server copy (NFS, SMB), which no user-space copy can match.
bool kernel_copy_pays(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    constexpr unsigned long kExt = 0xEF53, kTmpfs = 0x01021994;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type != kExt && type != kTmpfs;
}
#endif

}  // namespace

IoResult<std::uint64_t> copy_file_data(File& in, File& out, std::uint64_t limit, std::span<std::uint8_t> scratch) {
    std::uint64_t done = 0;
#ifdef __linux__
    // copy_file_range moves the bytes between the page caches without a trip through user
    // space, where that pays. Any refusal (another file system, a pipe, a folder) or an
    // apparent end hands over to plain reads and writes, which report a real error or confirm
    // the end.
    const bool in_kernel = scratch.empty() || kernel_copy_pays(out.fd());
    while (done < limit && in_kernel) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, std::uint64_t(1) << 30));
        ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, want, 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
#endif
    if (done < limit && scratch.empty()) return io_fail(IoError::msg("no transfer buffer"));
    while (done < limit) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, scratch.size()));
        auto got = in.read(scratch.first(want));
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) break;
        if (auto ok = out.write(scratch.first(*got)); !ok) return tl::unexpected(ok.error());
        done += *got;
    }
    return done;
}

void advise_sequential(File& f) {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(f.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)f;
#endif
}

}  // namespace kestravon::io
