#include "io/io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestravon::io {

IoResult<std::uint64_t> Reader::seek(std::int64_t, Whence) { return io_fail(IoError::msg("stream is not seekable")); }
IoResult<std::uint64_t> Writer::seek(std::int64_t, Whence) { return io_fail(IoError::msg("stream is not seekable")); }

IoResult<void> read_exact(Reader& r, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = r.read(out.subspan(got));
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return io_fail(IoError::unexpected_eof());
        got += *n;
    }
    return {};
}

IoResult<std::size_t> read_full(Reader& r, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = r.read(out.subspan(got));
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

IoResult<std::uint64_t> copy(Reader& r, Writer& w, std::size_t buffer_size) {
    std::vector<std::uint8_t> buf(buffer_size);
    std::uint64_t total = 0;
    for (;;) {
        auto n = r.read(buf);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return total;
        if (auto ok = w.write(std::span(buf.data(), *n)); !ok) return tl::unexpected(ok.error());
        total += *n;
    }
}

IoResult<std::uint64_t> drain(Reader& r) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = r.read(buf);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return total;
        total += *n;
    }
}

// ---------------------------------------------------------------- File

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<File> File::open_read(const Path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
#if !defined(__linux__)
    // A /dev/fd path opens a duplicate that shares the offset: every reader starts at the beginning.
    (void)::lseek(fd, 0, SEEK_SET);
#endif
    return File(fd);
}

IoResult<File> File::open_archive(const Path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    File f(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    const char* kind = S_ISFIFO(st.st_mode)  ? "a named pipe"
                       : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISBLK(st.st_mode) ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : nullptr;
    if (kind) return tl::unexpected(IoError::msg(std::string("not a regular file: ") + kind));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_fail(errno);
    return f;
}

IoResult<File> File::create(const Path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    return File(fd);
}

IoResult<File> File::create_new(const Path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    return File(fd);
}

IoResult<void> File::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return os_fail(errno);
    return {};
}

IoResult<std::size_t> File::read(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_fail(errno);
    }
}

IoResult<std::size_t> File::pread(std::span<std::uint8_t> out, std::uint64_t pos) {
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(pos));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_fail(errno);
    }
}

IoResult<void> File::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return io_fail(IoError::msg("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<std::uint64_t> File::seek(std::int64_t offset, Whence whence) {
    int w = whence == Whence::Set ? SEEK_SET : whence == Whence::Cur ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (r < 0) return os_fail(errno);
    return static_cast<std::uint64_t>(r);
}

IoResult<std::uint64_t> File::size() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_fail(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// ---------------------------------------------------------------- buffering

BufferedReader::BufferedReader(std::unique_ptr<Reader> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(capacity) {}

IoResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (pos_ == end_) {
        if (out.size() >= buf_.size()) return inner_->read(out);
        auto n = inner_->read(buf_);
        if (!n) return n;
        pos_ = 0;
        end_ = *n;
        if (end_ == 0) return 0;
    }
    std::size_t k = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, k);
    pos_ += k;
    return k;
}

IoResult<std::uint64_t> BufferedReader::seek(std::int64_t offset, Whence whence) {
    if (whence == Whence::Cur) offset -= static_cast<std::int64_t>(end_ - pos_);
    pos_ = end_ = 0;
    return inner_->seek(offset, whence);
}

BufferedWriter::BufferedWriter(std::unique_ptr<Writer> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(capacity) {}

BufferedWriter::~BufferedWriter() = default;

IoResult<void> BufferedWriter::write(std::span<const std::uint8_t> data) {
    if (len_ + data.size() > buf_.size()) {
        if (auto ok = flush(); !ok) return ok;
        if (data.size() >= buf_.size()) return inner_->write(data);
    }
    std::memcpy(buf_.data() + len_, data.data(), data.size());
    len_ += data.size();
    return {};
}

IoResult<void> BufferedWriter::flush() {
    if (len_ > 0) {
        auto ok = inner_->write(std::span(buf_.data(), len_));
        len_ = 0;
        if (!ok) return ok;
    }
    return inner_->flush();
}

IoResult<std::uint64_t> BufferedWriter::seek(std::int64_t offset, Whence whence) {
    if (auto ok = flush(); !ok) return tl::unexpected(ok.error());
    return inner_->seek(offset, whence);
}

IoResult<std::size_t> LimitReader::read(std::span<std::uint8_t> out) {
    if (left_ == 0 || out.empty()) return 0;
    if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
    auto n = r_.read(out);
    if (n) left_ -= *n;
    return n;
}

// ---------------------------------------------------------------- offset views

static IoResult<std::uint64_t> offset_seek(File& file, std::uint64_t offset, std::int64_t off, Whence whence) {
    IoResult<std::uint64_t> r = whence == Whence::Set
                                    ? file.seek(static_cast<std::int64_t>(static_cast<std::uint64_t>(off) + offset), Whence::Set)
                                    : file.seek(off, whence);
    if (!r) return r;
    return *r < offset ? 0 : *r - offset;
}

IoResult<std::uint64_t> OffsetReader::seek(std::int64_t off, Whence whence) { return offset_seek(file, offset, off, whence); }

IoResult<OffsetWriter> OffsetWriter::make(File file) {
    auto pos = file.seek(0, Whence::Cur);
    if (!pos) return tl::unexpected(pos.error());  // the file closes as it goes out of scope
    return OffsetWriter(*pos, std::move(file));
}

IoResult<std::uint64_t> OffsetWriter::seek(std::int64_t off, Whence whence) { return offset_seek(file, offset, off, whence); }

// ---------------------------------------------------------------- memory

IoResult<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
    std::size_t k = std::min(out.size(), data_.size() - std::min(pos_, data_.size()));
    if (k) std::memcpy(out.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
}

IoResult<std::uint64_t> MemoryReader::seek(std::int64_t off, Whence whence) {
    std::int64_t base = whence == Whence::Set ? 0 : whence == Whence::Cur ? static_cast<std::int64_t>(pos_)
                                                                          : static_cast<std::int64_t>(data_.size());
    if (base + off < 0) return os_fail(EINVAL);
    pos_ = static_cast<std::size_t>(base + off);
    return pos_;
}

IoResult<void> VectorWriter::write(std::span<const std::uint8_t> d) {
    if (pos_ + d.size() > data.size()) data.resize(pos_ + d.size());
    std::memcpy(data.data() + pos_, d.data(), d.size());
    pos_ += d.size();
    return {};
}

IoResult<std::uint64_t> VectorWriter::seek(std::int64_t off, Whence whence) {
    std::int64_t base = whence == Whence::Set ? 0 : whence == Whence::Cur ? static_cast<std::int64_t>(pos_)
                                                                          : static_cast<std::int64_t>(data.size());
    if (base + off < 0) return os_fail(EINVAL);
    pos_ = static_cast<std::size_t>(base + off);
    return pos_;
}

}  // namespace kestravon::io
