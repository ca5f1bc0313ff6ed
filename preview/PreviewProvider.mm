#import "PreviewProvider.h"

#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include "preview_logic.hpp"

@implementation PreviewProvider

// Answered synchronously on the delivering thread: the handler has run when this returns.
- (void)providePreviewForFileRequest:(QLFilePreviewRequest *)request
                   completionHandler:(void (^)(QLPreviewReply *_Nullable reply, NSError *_Nullable error))handler {
    NSString *path = request.fileURL.path;
    const char *utf8Path = path.UTF8String;
    kestravon::preview::ReplyContent content = kestravon::preview::reply_for_path(utf8Path ? utf8Path : "");
    NSData *data = [NSData dataWithBytes:content.data->data() length:content.data->size()];
    QLPreviewReply *reply =
        [[QLPreviewReply alloc] initWithDataOfContentType:UTTypeHTML
                                              contentSize:CGSizeMake(content.width, content.height)
                                        dataCreationBlock:^NSData *_Nullable(QLPreviewReply *replyToUpdate,
                                                                             NSError *__autoreleasing *error) {
                                          (void)replyToUpdate;
                                          (void)error;
                                          return data;
                                        }];
    handler(reply, nil);
}

@end
