// Placeholder until the ZIP engine lands.
#include "extract/extract.hpp"

namespace kestravon {
Result<std::vector<Entry>> list_zip(const Path&) { return fail(Error::other("ZIP support is not available yet")); }
Result<void> extract_zip(const Path&, const Path&, const ExtractOptions&, ExtractReport&) { return fail(Error::other("ZIP support is not available yet")); }
}  // namespace kestravon
