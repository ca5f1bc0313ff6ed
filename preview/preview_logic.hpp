// What the preview provider does with one request, written once for the macOS provider
// (PreviewProvider.mm) and for the stand-in that runs it everywhere else: the file's path
// goes to the core's page, the page comes back as one data buffer, and the reply is HTML
// of a fixed size.
#pragma once

#include <memory>
#include <string>

namespace kestravon::preview {

// The reply's content size in points.
inline constexpr double kReplyWidth = 820.0;
inline constexpr double kReplyHeight = 600.0;

// What a reply is made of. The content type is always HTML.
struct ReplyContent {
    double width = kReplyWidth;
    double height = kReplyHeight;
    // The page bytes (UTF-8, no terminating NUL), owned here: the core's text has already
    // been released when this is returned, and the reply's data callback keeps a reference.
    std::shared_ptr<const std::string> data;
};

// Builds the reply for the file at `utf8_path` (NUL-terminated UTF-8, the path that the
// request's file URL names). Never fails: a file that cannot be listed gives a page too.
// A null path is taken as the empty path.
ReplyContent reply_for_path(const char* utf8_path);

}  // namespace kestravon::preview
