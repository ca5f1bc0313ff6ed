// Placeholder until the creation driver lands.
#include "create/create.hpp"

namespace kestravon {
Result<void> create(const std::vector<Path>&, const Path&, const CreateOptions&) { return fail(Error::other("creation is not available yet")); }
Result<void> write(const std::vector<Item>&, const std::vector<Path>&, const Path&, const CreateOptions&) { return fail(Error::other("creation is not available yet")); }
}  // namespace kestravon
