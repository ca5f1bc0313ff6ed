// Placeholder until conversion lands.
#include "kestravon/kestravon.hpp"

namespace kestravon {
Result<void> convert(const Path&, const Path&, const std::optional<std::string>&, const CreateOptions&) { return fail(Error::other("convert is not available yet")); }
}  // namespace kestravon
