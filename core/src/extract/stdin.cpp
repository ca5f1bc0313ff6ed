// Standard input as the archive: streamed for the TAR family and single streams, copied to an
// unnamed temporary file for the formats that seek.
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "error.hpp"
#include "extract/extract.hpp"
#include "format.hpp"
#include "fs/fs.hpp"

namespace kestravon {

namespace {

constexpr std::size_t kCopyBuffer = 1 << 16;

bool streams(Format f) { return is_tar_family(f) || is_single_stream(f); }

// Copies what `in` holds to a new temporary file whose name is removed at once.
Result<SpooledInput> spool(io::Reader& in, const ProgressObserver& observer) {
    std::error_code ec;
    Path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    auto temp = fs::create_temp_file(dir);
    if (!temp) return fail(Error::io(temp.error()));
    std::filesystem::remove(temp->first, ec);
    int fd = ::dup(temp->second.fd());
    if (fd < 0) return fail(Error::io(IoError::os(errno)));
    SpooledInput held(fd);
    std::vector<std::uint8_t> buf(kCopyBuffer);
    Progress p;
    for (;;) {
        auto n = in.read(buf);
        if (!n) return fail(Error::io(n.error()));
        if (*n == 0) break;
        if (auto ok = temp->second.write(std::span<const std::uint8_t>(buf).first(*n)); !ok)
            return fail(Error::io(ok.error()));
        p.bytes_done += *n;
        if (observer) {
            bool go = false;
            try {
                go = observer(p);
            } catch (...) {
                go = false;
            }
            if (!go) return fail(Error::cancelled());
        }
    }
    return held;
}

// Runs `op` on standard input: on its stand-in path while it streams, else on a spooled copy.
template <class Op>
auto on_stdin(const ProgressObserver& observer, Op&& op) -> decltype(op(Path())) {
    StdinSession session;
    auto format = detect(stdin_token());
    if (!format) return fail(format.error());
    if (streams(*format)) return op(stdin_token());
    auto whole = session.whole();
    auto copy = spool(*whole, observer);
    if (!copy) return fail(copy.error());
    return op(copy->path());
}

}  // namespace

SpooledInput::SpooledInput(int fd) : fd_(fd), path_("/dev/fd/" + std::to_string(fd)) {}
SpooledInput::SpooledInput(SpooledInput&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
SpooledInput& SpooledInput::operator=(SpooledInput&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}
SpooledInput::~SpooledInput() {
    if (fd_ >= 0) ::close(fd_);
}

Result<SpooledInput> spool_stdin(const ProgressObserver& progress) {
    StdinSession session;
    auto whole = session.whole();
    return spool(*whole, progress);
}

Result<std::vector<Entry>> list_stdin(const std::optional<std::string>& password, const ProgressObserver& progress) {
    return on_stdin(progress, [&](const Path& p) { return list(p, password, progress); });
}

Result<ExtractReport> extract_stdin(const Path& dest, const ExtractOptions& options) {
    return on_stdin(options.progress, [&](const Path& p) { return extract(p, dest, options); });
}

Result<std::uint64_t> test_stdin(const std::optional<std::string>& password, const ProgressObserver& progress,
                                 std::uint32_t threads) {
    return on_stdin(progress, [&](const Path& p) { return test_archive(p, password, progress, threads); });
}

}  // namespace kestravon
