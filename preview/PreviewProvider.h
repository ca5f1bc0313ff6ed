// The Quick Look preview extension's principal class: answers each file-preview request
// with the core's HTML page of the archive.
#import <Foundation/Foundation.h>
#import <QuickLookUI/QuickLookUI.h>

NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE(macos(12.0))
@interface PreviewProvider : QLPreviewProvider <QLPreviewingController>
@end

NS_ASSUME_NONNULL_END
