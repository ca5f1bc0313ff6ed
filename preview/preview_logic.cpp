#include "preview_logic.hpp"

#include "kestravon/kestravon.h"

namespace kestravon::preview {

ReplyContent reply_for_path(const char* utf8_path) {
    char* page = kestravon_preview(utf8_path ? utf8_path : "");
    // The provider's own copy; the core's text is released at once and never seen again.
    auto data = std::make_shared<const std::string>(page);
    kestravon_preview_free(page);
    ReplyContent reply;
    reply.data = std::move(data);
    return reply;
}

}  // namespace kestravon::preview
