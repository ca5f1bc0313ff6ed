#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "text/text.hpp"

namespace kestravon::text {

namespace {

// Decodes one sequence at s[i]; returns its length and sets cp, or 0 with the
// length of the maximal malformed subpart in bad_len.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2; cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3; cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else { bad_len = 1; return 0; }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) { bad_len = k; return 0; }
        unsigned d = b(i + k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) { bad_len = k; return 0; }
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
        char32_t cp; std::size_t bad;
        std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_repair(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp; std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (n) { out.append(s.substr(i, n)); i += n; }
        else { append_utf8(out, 0xFFFD); i += bad; }
    }
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string to_lower(std::string_view in) {
    if (is_ascii(in)) {
        std::string out(in);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // One locale object per thread, released when the thread ends (a host's thread pool
    // would otherwise leak one per thread).
    struct Utf8Locale {
        locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        ~Utf8Locale() {
            if (loc) freelocale(loc);
        }
    };
    static thread_local Utf8Locale holder;
    const locale_t loc = holder.loc;
    std::string s = utf8_valid(in) ? std::string(in) : utf8_repair(in);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp; std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (!n) { append_utf8(out, 0xFFFD); i += bad; continue; }
        i += n;
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp += 32;
        } else if (loc) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        }
        append_utf8(out, cp);
    }
    return out;
}

static const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

std::string cp437_to_utf8(std::string_view s) {
    // ASCII maps to itself: the leading run of it is copied in one piece.
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    std::string out;
    out.reserve(s.size());
    out.append(s.data(), ascii);
    for (unsigned char c : s.substr(ascii)) {
        if (c < 0x80) out += static_cast<char>(c);
        else append_utf8(out, kCp437High[c - 0x80]);
    }
    return out;
}

static std::string utf16_to_utf8(std::string_view bytes, bool le) {
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char16_t {
        unsigned a = static_cast<unsigned char>(bytes[2 * k]), b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return static_cast<char16_t>(le ? (a | (b << 8)) : ((a << 8) | b));
    };
    // Most names are ASCII: one byte per unit, written in one pass.
    std::size_t ascii = 0;
    while (ascii < n && unit(ascii) < 0x80) ++ascii;
    std::string out(ascii, '\0');
    for (std::size_t k = 0; k < ascii; ++k) out[k] = static_cast<char>(unit(k));
    if (ascii == n && bytes.size() % 2 == 0) return out;
    for (std::size_t k = ascii; k < n; ++k) {
        char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
            char16_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    if (bytes.size() % 2) append_utf8(out, 0xFFFD);
    return out;
}

std::string utf16le_to_utf8(std::string_view b) { return utf16_to_utf8(b, true); }
std::string utf16be_to_utf8(std::string_view b) { return utf16_to_utf8(b, false); }

std::string wide_to_utf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (wchar_t c : w) append_utf8(out, static_cast<char32_t>(c));
    return out;
}

std::wstring utf8_to_wide(std::string_view in) {
    std::string s = utf8_valid(in) ? std::string(in) : utf8_repair(in);
    std::wstring out;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp; std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (!n) { out += static_cast<wchar_t>(0xFFFD); i += bad; continue; }
        out += static_cast<wchar_t>(cp);
        i += n;
    }
    return out;
}

std::string utf8_to_utf16le(std::string_view in) {
    std::string s = utf8_valid(in) ? std::string(in) : utf8_repair(in);
    std::string out;
    auto put = [&](char16_t u) { out += static_cast<char>(u & 0xFF); out += static_cast<char>(u >> 8); };
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp; std::size_t bad = 0;
        std::size_t n = decode_one(s, i, cp, bad);
        if (!n) { put(0xFFFD); i += bad; continue; }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace kestravon::text
