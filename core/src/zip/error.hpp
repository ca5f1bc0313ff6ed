// What the ZIP reader and writer report: a kind and the fields its text is made of.
#pragma once

#include <cstdint>
#include <string>

#include "kestravon/kestravon.hpp"

namespace kestravon {

struct ZipError {
    enum class Kind {
        Io,                 // "i/o error: {}"
        InvalidArchive,     // "invalid Zip archive: {}"
        UnsupportedArchive, // "unsupported Zip archive: {}"
        FileNotFound,       // "specified file not found in archive"
        InvalidPassword,    // "provided password is incorrect"
        UnsupportedMethod,  // "compression method not supported: {}"
        SizeOverLimit,      // "decompressed size {} exceeds limit {}"
        SizeUnknown,        // "decompressed size is unknown, so a size limit cannot be checked"
    };
    Kind kind = Kind::InvalidArchive;
    std::string detail;  // the detail message, method number or sizes as text
    IoError io;          // for Kind::Io
    std::uint64_t size = 0, limit = 0;

    static ZipError io_error(IoError e) { ZipError z; z.kind = Kind::Io; z.io = std::move(e); return z; }
    static ZipError invalid(std::string d) { ZipError z; z.kind = Kind::InvalidArchive; z.detail = std::move(d); return z; }
    static ZipError unsupported(std::string d) { ZipError z; z.kind = Kind::UnsupportedArchive; z.detail = std::move(d); return z; }
    static ZipError bad_password() { ZipError z; z.kind = Kind::InvalidPassword; return z; }
    static ZipError method(unsigned m) { ZipError z; z.kind = Kind::UnsupportedMethod; z.detail = std::to_string(m); return z; }
    std::string text() const;
};

}  // namespace kestravon
