// Text helpers: UTF-8 checks and repair, case folding, legacy code pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestravon::text {

bool utf8_valid(std::string_view s);
// Replaces every malformed sequence with U+FFFD (maximal-subpart rule).
std::string utf8_repair(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// Full lower-casing of UTF-8 text (invalid input is repaired first).
std::string to_lower(std::string_view s);
// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::string_view s);
// UTF-16 code units (little-endian bytes) as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf16be_to_utf8(std::string_view bytes);
// Wide text (wchar_t, UTF-32 here) as UTF-8.
std::string wide_to_utf8(std::wstring_view w);
std::wstring utf8_to_wide(std::string_view s);
// UTF-8 as UTF-16LE bytes.
std::string utf8_to_utf16le(std::string_view s);
// Decodes legacy-encoded bytes with the named WHATWG encoding; malformed input becomes U+FFFD.
std::string decode_with(std::string_view whatwg_encoding, std::string_view bytes);
// Guesses the WHATWG encoding of unlabelled legacy text; `tld` (such as "th") decides
// when the detector has no answer.
std::string guess_encoding(std::string_view raw, std::string_view tld);
// The detector's own answer for unlabelled legacy text as a web encoding name, or empty
// when it has none.
std::string detect_encoding(std::string_view raw);
bool is_ascii(std::string_view s);

}  // namespace kestravon::text
