// The least of Quick Look that the preview provider relies on, for systems without it:
// a file-preview request carrying a file URL, the URL's path with percent-decoding, a
// reply with a content type, a size and a data callback, a completion handler, and an
// entry point that creates the provider and delivers requests to it. The provider's own
// logic (preview_logic.hpp) is the same code that runs on macOS.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::standin {

// A parsed file URL: "file://" with an empty or "localhost" authority, then an absolute path.
class FileURL {
public:
    // Absent when `text` is not a file URL or holds a malformed or NUL percent escape.
    static std::optional<FileURL> parse(std::string_view text);
    // The file-system path: percent escapes decoded, query and fragment dropped, a trailing
    // "/" removed unless the path is the root.
    const std::string& path() const { return path_; }
    const std::string& absolute_string() const { return text_; }

private:
    std::string text_, path_;
};

struct FilePreviewRequest {
    FileURL file_url;
};

struct ContentType {
    std::string identifier;
    static ContentType html() { return {"public.html"}; }
    bool operator==(const ContentType&) const = default;
};

struct Size {
    double width = 0, height = 0;
};

class PreviewReply {
public:
    // Called when the host wants the reply's bytes; receives the reply it belongs to.
    using DataCallback = std::function<std::shared_ptr<const std::string>(PreviewReply&)>;

    PreviewReply(ContentType type, Size size, DataCallback create_data)
        : type_(std::move(type)), size_(size), create_data_(std::move(create_data)) {}

    const ContentType& content_type() const { return type_; }
    Size content_size() const { return size_; }
    // What the host does to render the reply: asks the callback for the bytes.
    std::shared_ptr<const std::string> data() { return create_data_ ? create_data_(*this) : nullptr; }

private:
    ContentType type_;
    Size size_;
    DataCallback create_data_;
};

struct PreviewError {
    std::string description;
};

// Takes the reply, or null and an error.
using CompletionHandler = std::function<void(std::shared_ptr<PreviewReply>, std::optional<PreviewError>)>;

// What the host asks of a preview provider.
class PreviewingController {
public:
    virtual ~PreviewingController() = default;
    virtual void provide_preview_for_file_request(const FilePreviewRequest& request, CompletionHandler handler) = 0;
};

using PrincipalFactory = std::function<std::unique_ptr<PreviewingController>()>;

// The host side of the extension: creates the principal object once, then delivers one
// request per argument (a file URL) and writes each reply to `out` as
//   "content-type: <identifier>\ncontent-size: <w> x <h>\ncontent-length: <n>\n\n<bytes>\n".
// Status 0 when every request got a reply, 1 when one was answered with an error or not
// answered before the provider returned, 2 for a usage error.
int extension_main(int argc, const char* const* argv, const PrincipalFactory& principal, std::ostream& out,
                   std::ostream& err);

}  // namespace kestravon::standin
