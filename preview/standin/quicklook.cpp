/*
 * Plays the host's side of a preview on the command line. Each argument is parsed into a file URL,
 * handed to the one provider made at the start, and the reply that comes back through the handler
 * is printed as a short header and the page bytes. The exit status gathers failures across
 * requests.
 */
#include "standin/quicklook.hpp"

#include <cmath>
#include <ostream>

namespace kestravon::standin {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // An escape needs two characters after the percent sign: "%4" stops here, while "%41"
        // passes and becomes 4 * 16 + 1 = 65, 'A'.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        // "%00" is refused because the path is later passed on as a C string, which a NUL would
        // cut short.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Only s is folded to lower case, so prefix must already be lower case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

void write_number(std::ostream& out, double v) {
    // Whole values print without exponent or fraction, 820.0 as "820"; the bound keeps the cast
    // within long long and turns infinities away.
    if (v == std::floor(v) && std::fabs(v) < 1e15) out << static_cast<long long>(v);
    else out << v;
}

}  // namespace

std::optional<FileURL> FileURL::parse(std::string_view text) {
    if (!starts_with_ignoring_case(text, "file://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    // The length test makes the prefix match exact, so "localhost.example" is refused.
    if (!authority.empty() && !(authority.size() == 9 && starts_with_ignoring_case(authority, "localhost")))
        return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // Cutting before decoding keeps an escaped "%3F" as a literal '?' in the path.
    std::size_t end = encoded.find_first_of("?#");
    if (end != std::string_view::npos) encoded = encoded.substr(0, end);
    auto path = percent_decode(encoded);
    if (!path) return std::nullopt;
    if (path->size() > 1 && path->back() == '/') path->pop_back();
    FileURL url;
    url.text_ = std::string(text);
    url.path_ = std::move(*path);
    return url;
}

int extension_main(int argc, const char* const* argv, const PrincipalFactory& principal, std::ostream& out,
                   std::ostream& err) {
    if (argc < 2) {
        err << "usage: " << (argc > 0 ? argv[0] : "standin") << " FILE-URL...\n";
        return 2;
    }
    std::unique_ptr<PreviewingController> provider = principal();
    if (!provider) {
        err << "the principal object could not be created\n";
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        auto url = FileURL::parse(argv[i]);
        if (!url) {
            err << "not a file URL: " << argv[i] << "\n";
            // Stops at once: replies to earlier arguments are already written, and later arguments
            // are not tried.
            return 2;
        }
        bool answered = false;
        // The handler borrows this iteration's locals by reference, so the provider must call it
        // before returning and must not keep it.
        provider->provide_preview_for_file_request(
            FilePreviewRequest{*url}, [&](std::shared_ptr<PreviewReply> reply, std::optional<PreviewError> error) {
                answered = true;
                if (error || !reply) {
                    err << "preview failed: " << (error ? error->description : "no reply") << "\n";
                    status = 1;
                    return;
                }
                std::shared_ptr<const std::string> data = reply->data();
                Size size = reply->content_size();
                out << "content-type: " << reply->content_type().identifier << "\ncontent-size: ";
                write_number(out, size.width);
                out << " x ";
                write_number(out, size.height);
                out << "\ncontent-length: " << (data ? data->size() : 0) << "\n\n";
                if (data) out.write(data->data(), static_cast<std::streamsize>(data->size()));
                out << "\n";
            });
        if (!answered) {
            err << "the provider returned without answering " << argv[i] << "\n";
            status = 1;
        }
    }
    out.flush();
    return status;
}

}  // namespace kestravon::standin
