// Placeholder until split and join land.
#include "kestravon/kestravon.hpp"

namespace kestravon {
Result<std::vector<Path>> split(const Path&, std::uint64_t) { return fail(Error::other("split is not available yet")); }
Result<void> join(const Path&, const Path&) { return fail(Error::other("join is not available yet")); }
std::vector<Path> find_parts(const Path& p) { return {p}; }
}  // namespace kestravon
