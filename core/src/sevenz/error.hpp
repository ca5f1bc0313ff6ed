// What the 7z reader and writer report: a kind, which decides how a failure is shown, and
// the words that describe it.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace kestravon::sevenz {

struct SzError {
    enum class Kind {
        // Met below the engine (a read, a write, a decoder); only its words tell more, and for
        // an encrypted block they say whether the password may be wrong.
        Stream,
        Malformed,         // the archive's structures contradict themselves
        Unsupported,       // a method or feature this engine does not decode
        PasswordRequired,  // encrypted, and no password was given
        WrongPassword,     // encrypted data that does not decode with the password given
    };
    // Texts for a missing password contain "password required"; texts for data that did not
    // decode after decryption mention the password.
    std::string text;
    Kind kind = Kind::Stream;
};

template <class T>
using SzResult = tl::expected<T, SzError>;

inline tl::unexpected<SzError> sz_fail(SzError::Kind kind, std::string text) {
    return tl::unexpected<SzError>(SzError{std::move(text), kind});
}
inline tl::unexpected<SzError> sz_stream(std::string text) { return sz_fail(SzError::Kind::Stream, std::move(text)); }
inline tl::unexpected<SzError> sz_malformed(std::string text) { return sz_fail(SzError::Kind::Malformed, std::move(text)); }
inline tl::unexpected<SzError> sz_unsupported(std::string text) {
    return sz_fail(SzError::Kind::Unsupported, std::move(text));
}
inline tl::unexpected<SzError> sz_password_required(std::string text) {
    return sz_fail(SzError::Kind::PasswordRequired, std::move(text));
}
inline tl::unexpected<SzError> sz_wrong_password(std::string text) {
    return sz_fail(SzError::Kind::WrongPassword, std::move(text));
}

}  // namespace kestravon::sevenz
