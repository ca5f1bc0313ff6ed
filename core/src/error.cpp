#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "rar/rar.hpp"
#include "text/text.hpp"

namespace kestravon {

const char* kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Io: return "Io";
        case ErrorKind::UnknownFormat: return "UnknownFormat";
        case ErrorKind::CannotCreate: return "CannotCreate";
        case ErrorKind::PasswordRequired: return "PasswordRequired";
        case ErrorKind::WrongPassword: return "WrongPassword";
        case ErrorKind::UnsafePath: return "UnsafePath";
        case ErrorKind::Damaged: return "Damaged";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

IoError IoError::os(int code) { return IoError{code, {}}; }
IoError IoError::msg(std::string text) { return IoError{0, std::move(text)}; }
IoError IoError::unexpected_eof() { return IoError{0, "failed to fill whole buffer"}; }

std::string IoError::text() const {
    if (code == 0) return message;
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* s = strerror_r(code, buf, sizeof buf);
#else
    const char* s = strerror_r(code, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
    std::string text = std::string(s) + " (os error " + std::to_string(code) + ")";
    if (!message.empty()) (text += ' ') += message;
    return text;
}

Error Error::io(IoError e) { Error r(ErrorKind::Io); r.io_ = std::move(e); return r; }
Error Error::unknown_format() { return Error(ErrorKind::UnknownFormat); }
Error Error::cannot_create(const char* name) { Error r(ErrorKind::CannotCreate); r.text_ = name ? name : ""; return r; }
Error Error::password_required() { return Error(ErrorKind::PasswordRequired); }
Error Error::wrong_password() { return Error(ErrorKind::WrongPassword); }
Error Error::unsafe_path(std::string m) { Error r(ErrorKind::UnsafePath); r.text_ = std::move(m); return r; }
Error Error::damaged(std::string t) { Error r(ErrorKind::Damaged); r.text_ = std::move(t); return r; }
Error Error::other(std::string t) { Error r(ErrorKind::Other); r.text_ = std::move(t); return r; }
Error Error::cancelled() { Error r(ErrorKind::Other); r.text_ = "cancelled"; r.cancelled_ = true; return r; }

void Error::display(std::string& sink) const {
    switch (kind_) {
        case ErrorKind::Io: sink += "io: "; sink += io_.text(); break;
        case ErrorKind::UnknownFormat: sink += "unknown or unsupported archive format"; break;
        case ErrorKind::CannotCreate: sink += "this format can be opened but not created: "; sink += text_; break;
        case ErrorKind::PasswordRequired: sink += "a password is required"; break;
        case ErrorKind::WrongPassword: sink += "wrong password"; break;
        case ErrorKind::UnsafePath: sink += "unsafe path inside archive: "; sink += text_; break;
        case ErrorKind::Damaged: sink += "archive is damaged: "; sink += text_; break;
        case ErrorKind::Other: sink += text_; break;
    }
}

std::string Error::display() const {
    std::string s;
    display(s);
    return s;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

// ---------------------------------------------------------------- ZIP

Error from_zip(ZipError e) {
    switch (e.kind) {
        case ZipError::Kind::Io: return Error::io(std::move(e.io));
        case ZipError::Kind::InvalidPassword: return Error::wrong_password();
        case ZipError::Kind::UnsupportedArchive:
            if (e.detail.find("assword") != std::string::npos) return Error::password_required();
            return Error::damaged(e.text());
        default: return Error::damaged(e.text());
    }
}

// ---------------------------------------------------------------- 7z

Error from_7z(std::string_view text) {
    std::string lower = text::to_lower(text);
    if (lower.find("password required") != std::string::npos || lower.find("passwordrequired") != std::string::npos)
        return Error::password_required();
    if (lower.find("password") != std::string::npos || lower.find("maybe bad") != std::string::npos)
        return Error::wrong_password();
    return Error::damaged(std::string(text));
}

Error from_7z(const sevenz::SzError& e) {
    using Kind = sevenz::SzError::Kind;
    switch (e.kind) {
        case Kind::PasswordRequired: return Error::password_required();
        case Kind::WrongPassword: return Error::wrong_password();
        case Kind::Malformed:
        case Kind::Unsupported: return Error::damaged(e.text);
        case Kind::Stream: break;
    }
    return from_7z(std::string_view(e.text));
}

// ---------------------------------------------------------------- UnRAR

Error from_unrar(int code, RarStage stage) {
    if (code == ERAR_MISSING_PASSWORD) return Error::password_required();
    std::string t = unrar_text(code, stage);
    if (text::to_lower(t).find("password") != std::string::npos) return Error::wrong_password();
    return Error::damaged(std::move(t));
}

Error rar::to_error(int code, RarStage stage) {
    if (code == ERAR_NO_DECRYPTION) return Error::other("this build cannot decrypt RAR archives");
    return from_unrar(code, stage);
}

}  // namespace kestravon
