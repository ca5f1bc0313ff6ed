// Byte streams: one Reader and one Writer interface, the POSIX file, buffering and offset views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kestravon/kestravon.hpp"

namespace kestravon::io {

template <class T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> io_fail(IoError e) { return tl::unexpected<IoError>(std::move(e)); }
inline tl::unexpected<IoError> os_fail(int code) { return tl::unexpected<IoError>(IoError::os(code)); }

enum class Whence { Set, Cur, End };

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to out.size() bytes; 0 means end of stream.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // Seekable sources override this; the result is the new position.
    virtual IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence);
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of `data` or fails.
    virtual IoResult<void> write(std::span<const std::uint8_t> data) = 0;
    virtual IoResult<void> flush() { return {}; }
    virtual IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence);
};

// Fills `out` completely, or fails with an unexpected-end-of-file error.
IoResult<void> read_exact(Reader& r, std::span<std::uint8_t> out);
// Reads until `out` is full or the stream ends; returns the count.
IoResult<std::size_t> read_full(Reader& r, std::span<std::uint8_t> out);
// Copies everything from `r` to `w`; returns the byte count.
IoResult<std::uint64_t> copy(Reader& r, Writer& w, std::size_t buffer_size = 64 * 1024);
// Reads and discards the rest of `r`.
IoResult<std::uint64_t> drain(Reader& r);

// An owned POSIX file descriptor.
class File final : public Reader, public Writer {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    ~File() override;

    static IoResult<File> open_read(const Path& p);
    // Opens an archive for reading: a named pipe, a device or a socket is refused (reading
    // one could wait for ever, or never end) without waiting for a writer to appear.
    static IoResult<File> open_archive(const Path& p);
    // Creates or truncates, rw-rw-rw- before the umask.
    static IoResult<File> create(const Path& p);
    // Creates a file that must not exist yet.
    static IoResult<File> create_new(const Path& p);

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    IoResult<void> close();

    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    IoResult<void> write(std::span<const std::uint8_t> data) override;
    IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence) override;
    IoResult<std::size_t> pread(std::span<std::uint8_t> out, std::uint64_t pos);
    IoResult<std::uint64_t> size();

private:
    int fd_ = -1;
};

// A reader with an internal buffer; large reads made while it is empty go straight through.
class BufferedReader final : public Reader {
public:
    explicit BufferedReader(std::unique_ptr<Reader> inner, std::size_t capacity = 8192);
    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence) override;
    Reader& inner() { return *inner_; }

private:
    std::unique_ptr<Reader> inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

// A writer that gathers small writes; flush() pushes them through.
class BufferedWriter final : public Writer {
public:
    explicit BufferedWriter(std::unique_ptr<Writer> inner, std::size_t capacity = 8192);
    ~BufferedWriter() override;  // does not flush: an unflushed writer is an abandoned one
    IoResult<void> write(std::span<const std::uint8_t> data) override;
    IoResult<void> flush() override;
    IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence) override;
    Writer& inner() { return *inner_; }

private:
    std::unique_ptr<Writer> inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t len_ = 0;
};

// Reads at most `limit` bytes of another reader (borrowed).
class LimitReader final : public Reader {
public:
    LimitReader(Reader& r, std::uint64_t limit) : r_(r), left_(limit) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    std::uint64_t left() const { return left_; }

private:
    Reader& r_;
    std::uint64_t left_;
};

// Presents an open file from `offset` onward: absolute positions are shifted by the offset.
class OffsetReader final : public Reader {
public:
    OffsetReader(std::uint64_t offset, File file) : offset(offset), file(std::move(file)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return file.read(out); }
    IoResult<std::uint64_t> seek(std::int64_t off, Whence whence) override;

    std::uint64_t offset;
    File file;
};

class OffsetWriter final : public Writer {
public:
    // Records the file's current position as the offset.
    static IoResult<OffsetWriter> make(File file);
    OffsetWriter(std::uint64_t offset, File file) : offset(offset), file(std::move(file)) {}
    IoResult<void> write(std::span<const std::uint8_t> data) override { return file.write(data); }
    IoResult<std::uint64_t> seek(std::int64_t off, Whence whence) override;

    std::uint64_t offset;
    File file;
};

// A reader over bytes in memory (borrowed).
class MemoryReader final : public Reader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> data) : data_(data) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
    IoResult<std::uint64_t> seek(std::int64_t off, Whence whence) override;

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// A writer into a growing byte vector.
class VectorWriter final : public Writer {
public:
    IoResult<void> write(std::span<const std::uint8_t> data) override;
    IoResult<std::uint64_t> seek(std::int64_t off, Whence whence) override;
    std::vector<std::uint8_t> data;

private:
    std::size_t pos_ = 0;
};

}  // namespace kestravon::io
