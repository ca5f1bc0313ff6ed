// Placeholder until TAR writing lands.
#include "create/create.hpp"

namespace kestravon {
Result<void> write_tar(const std::vector<Item>&, const Path&, const CreateOptions&) { return fail(Error::other("TAR writing is not available yet")); }
Result<void> write_stream(const std::vector<Path>&, const Path&, const CreateOptions&) { return fail(Error::other("stream writing is not available yet")); }
}  // namespace kestravon
