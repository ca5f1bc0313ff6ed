#include "zip/error.hpp"

namespace kestravon {

std::string ZipError::text() const {
    switch (kind) {
        case Kind::Io: return "i/o error: " + io.text();
        case Kind::InvalidArchive: return "invalid Zip archive: " + detail;
        case Kind::UnsupportedArchive: return "unsupported Zip archive: " + detail;
        case Kind::FileNotFound: return "specified file not found in archive";
        case Kind::InvalidPassword: return "provided password is incorrect";
        case Kind::UnsupportedMethod: return "compression method not supported: " + detail;
        case Kind::SizeOverLimit:
            return "decompressed size " + std::to_string(size) + " exceeds limit " + std::to_string(limit);
        case Kind::SizeUnknown: return "decompressed size is unknown, so a size limit cannot be checked";
    }
    return detail;
}

}  // namespace kestravon
