// A writer that passes everything on to another and keeps that output's own failure, so that
// a caller driving a coder over it can tell a failing output (a full disk, an unwritable file)
// from a failure of the coder or of its input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "io/io.hpp"

namespace kestravon::io {

class WatchedOutput final : public Writer {
public:
    explicit WatchedOutput(Writer& out) : out_(out) {}
    IoResult<void> write(std::span<const std::uint8_t> data) override { return watch(out_.write(data)); }
    IoResult<void> flush() override { return watch(out_.flush()); }
    IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence) override { return watch(out_.seek(offset, whence)); }

    // The first failure of the output, if any.
    std::optional<IoError> failure;

private:
    template <class T>
    IoResult<T> watch(IoResult<T> r) {
        if (!r && !failure) failure = r.error();
        return r;
    }
    Writer& out_;
};

}  // namespace kestravon::io
