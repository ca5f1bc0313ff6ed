// Path joining: a joined path never leaves the destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestravon/kestravon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    const kestravon::Path dest = "/dest/root";
    auto r = kestravon::safe_join(dest, name);
    if (!r) {
        if (r.error().kind() != kestravon::ErrorKind::UnsafePath || r.error().payload() != name) std::abort();
        return 0;
    }
    // Under dest, strictly below it, with nothing that climbs back out.
    auto rel = r->lexically_relative(dest);
    if (rel.empty() || *r == dest) std::abort();
    for (const auto& part : rel)
        if (part == ".." || part == "." || part.native().empty() || part.native().find('/') != std::string::npos) std::abort();
    if (r->lexically_normal() != *r && r->lexically_normal() != (*r / "")) std::abort();
    return 0;
}
