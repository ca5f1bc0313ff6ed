// Placeholder until lock and unlock land.
#include "kestravon/kestravon.hpp"

namespace kestravon {
Result<Path> lock(const Path&, const std::string&, bool) { return fail(Error::other("lock is not available yet")); }
Result<std::vector<Path>> unlock(const Path&, const std::string&, bool) { return fail(Error::other("unlock is not available yet")); }
}  // namespace kestravon
