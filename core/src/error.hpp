// Conversions from the engines' own failures into Error.
#pragma once

#include <string>
#include <string_view>

#include "kestravon/kestravon.hpp"

namespace kestravon {

// What the ZIP reader and writer report.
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

Error from_zip(ZipError e);

// A 7z reader or writer failure, classified by its text.
Error from_7z(std::string_view text);

// Where an UnRAR-style failure happened; the text of some codes depends on it.
enum class RarStage { Open, ReadHeader, Process };

// The library's result codes.
enum RarCode : int {
    ERAR_SUCCESS = 0,
    ERAR_END_ARCHIVE = 10,
    ERAR_NO_MEMORY = 11,
    ERAR_BAD_DATA = 12,
    ERAR_BAD_ARCHIVE = 13,
    ERAR_UNKNOWN_FORMAT = 14,
    ERAR_EOPEN = 15,
    ERAR_ECREATE = 16,
    ERAR_ECLOSE = 17,
    ERAR_EREAD = 18,
    ERAR_EWRITE = 19,
    ERAR_SMALL_BUF = 20,
    ERAR_UNKNOWN = 21,
    ERAR_MISSING_PASSWORD = 22,
    ERAR_EREFERENCE = 23,
    ERAR_BAD_PASSWORD = 24,
};

std::string unrar_text(int code, RarStage stage);
Error from_unrar(int code, RarStage stage);

}  // namespace kestravon
