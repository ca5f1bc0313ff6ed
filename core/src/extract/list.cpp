// Placeholder until listing lands.
#include "extract/extract.hpp"

namespace kestravon {
Result<std::vector<Entry>> list(const Path&, const std::optional<std::string>&) { return fail(Error::other("listing is not available yet")); }
Result<std::vector<Entry>> list_tar(const Path&, Format) { return fail(Error::other("TAR support is not available yet")); }
}  // namespace kestravon
