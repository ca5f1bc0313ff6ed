/*
 * Answers a request synchronously: the URL's decoded path goes to the shared page builder, and the
 * handler gets the finished reply before the method returns.
 */
#include "standin/preview_provider.hpp"

#include "preview_logic.hpp"

namespace kestravon::standin {

void PreviewProvider::provide_preview_for_file_request(const FilePreviewRequest& request, CompletionHandler handler) {
    preview::ReplyContent content = preview::reply_for_path(request.file_url.path().c_str());
    // The callback's copy keeps the page alive after content is gone.
    std::shared_ptr<const std::string> data = content.data;
    auto reply = std::make_shared<PreviewReply>(ContentType::html(), Size{content.width, content.height},
                                                [data](PreviewReply&) { return data; });
    handler(std::move(reply), std::nullopt);
}

}  // namespace kestravon::standin
