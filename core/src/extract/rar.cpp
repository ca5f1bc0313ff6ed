// Placeholder until RAR reading lands.
#include "extract/extract.hpp"

namespace kestravon {
Result<std::vector<Entry>> list_rar(const Path&, const std::optional<std::string>&) { return fail(Error::other("RAR support is not available yet")); }
Result<void> extract_rar(const Path&, const Path&, const ExtractOptions&, ExtractReport&) { return fail(Error::other("RAR support is not available yet")); }
}  // namespace kestravon
