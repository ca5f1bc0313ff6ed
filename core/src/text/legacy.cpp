// Placeholder until legacy-encoding detection lands.
#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {
DecodedName decode_name(std::string_view raw) {
    if (text::utf8_valid(raw)) return {std::string(raw), false};
    return {text::utf8_repair(raw), true};
}
namespace text {
std::string decode_with(std::string_view, std::string_view bytes) { return utf8_repair(bytes); }
}  // namespace text
}  // namespace kestravon
