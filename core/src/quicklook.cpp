// Placeholder until the preview page lands.
#include <cstdlib>
#include <cstring>

#include "kestravon/kestravon.hpp"

namespace kestravon {
std::string format_size(std::uint64_t bytes) { return std::to_string(bytes) + " B"; }
std::string escape(std::string_view t) { return std::string(t); }
}  // namespace kestravon

extern "C" char* kestravon_preview(const char*) { return strdup("Archive preview unavailable"); }
extern "C" void kestravon_preview_free(char* page) { std::free(page); }
