// Placeholder until the stream decoders land.
#include "format.hpp"

namespace kestravon {
Result<Format> detect(const Path&) { return fail(Error::other("detection is not available yet")); }
Result<std::unique_ptr<io::Reader>> decoder(const Path&, Format) { return fail(Error::other("decoders are not available yet")); }
bool inner_is_tar(const Path&, Format) { return false; }
std::string single_stream_name(const Path&) { return "file.out"; }
}  // namespace kestravon
