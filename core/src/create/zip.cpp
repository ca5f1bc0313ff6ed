// Placeholder until the ZIP writer lands.
#include "create/create.hpp"

namespace kestravon {
Result<void> write_zip(const std::vector<Item>&, const Path&, const CreateOptions&) { return fail(Error::other("ZIP writing is not available yet")); }
}  // namespace kestravon
