// The stand-in twin of PreviewProvider.mm: the same request-to-reply steps over the
// stand-in's request and reply types.
#pragma once

#include "standin/quicklook.hpp"

namespace kestravon::standin {

class PreviewProvider final : public PreviewingController {
public:
    void provide_preview_for_file_request(const FilePreviewRequest& request, CompletionHandler handler) override;
};

}  // namespace kestravon::standin
