// Placeholder until the 7z writer lands.
#include "create/create.hpp"

namespace kestravon {
Result<void> write_sevenz(const std::vector<Item>&, const Path&, const CreateOptions&) { return fail(Error::other("7z writing is not available yet")); }
Result<void> write_lock(const std::vector<Item>&, const Path&, const CreateOptions&) { return fail(Error::other("7z writing is not available yet")); }
}  // namespace kestravon
