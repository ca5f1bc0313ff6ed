// Placeholder until the integrity test and checksum land.
#include "kestravon/kestravon.hpp"

namespace kestravon {
Result<std::uint64_t> test_archive(const Path&, const std::optional<std::string>&) { return fail(Error::other("test is not available yet")); }
Result<std::string> sha256(const Path&) { return fail(Error::other("sha256 is not available yet")); }
}  // namespace kestravon
