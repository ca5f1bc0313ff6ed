// Placeholder until the 7z engine lands.
#include "extract/extract.hpp"

namespace kestravon {
Result<std::vector<Entry>> list_7z(std::unique_ptr<io::Reader>, const std::optional<std::string>&) { return fail(Error::other("7z support is not available yet")); }
Result<void> extract_7z(std::unique_ptr<io::Reader>, const Path&, const ExtractOptions&, ExtractReport&) { return fail(Error::other("7z support is not available yet")); }
}  // namespace kestravon
