// Member names in legacy encodings: guessing the encoding and decoding it to UTF-8.
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <iconv.h>
#include <uchardet/uchardet.h>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace text {

namespace {

// Folds only A to Z, so the result does not depend on the process locale. Other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The detector's answers and the web encodings they stand for. Answers without a web
// encoding (VISCII, IBM855, the ISO-2022 forms other than Japanese, ...) count as no answer.
constexpr std::pair<std::string_view, std::string_view> kDetectorNames[] = {
    {"ASCII", "windows-1252"},          {"ISO-8859-1", "windows-1252"},    {"WINDOWS-1252", "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2"},       {"ISO-8859-3", "ISO-8859-3"},      {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},       {"ISO-8859-6", "ISO-8859-6"},      {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},       {"ISO-8859-9", "windows-1254"},    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-11", "windows-874"},     {"TIS-620", "windows-874"},        {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},     {"ISO-8859-15", "ISO-8859-15"},    {"ISO-8859-16", "ISO-8859-16"},
    {"WINDOWS-874", "windows-874"},     {"WINDOWS-1250", "windows-1250"},  {"WINDOWS-1251", "windows-1251"},
    {"WINDOWS-1253", "windows-1253"},   {"WINDOWS-1254", "windows-1254"},  {"WINDOWS-1255", "windows-1255"},
    {"WINDOWS-1256", "windows-1256"},   {"WINDOWS-1257", "windows-1257"},  {"WINDOWS-1258", "windows-1258"},
    {"KOI8-R", "KOI8-R"},               {"KOI8-U", "KOI8-U"},              {"IBM866", "IBM866"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"}, {"SHIFT_JIS", "Shift_JIS"},        {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},     {"EUC-KR", "EUC-KR"},              {"UHC", "EUC-KR"},
    {"CP949", "EUC-KR"},                {"GB18030", "gb18030"},            {"GB2312", "GBK"},
    {"GBK", "GBK"},                     {"BIG5", "Big5"},
};

// What a page from a top-level domain is read as when nothing better is known.
constexpr std::pair<std::string_view, std::string_view> kTldDefaults[] = {
    {"th", "windows-874"}, {"jp", "Shift_JIS"}, {"kr", "EUC-KR"},     {"cn", "gb18030"},
    {"tw", "Big5"},        {"hk", "Big5"},      {"ru", "windows-1251"}, {"ua", "windows-1251"},
};

struct Codec {
    // The name decode_with looks up, ignoring ASCII case.
    std::string_view whatwg;
    // Passed straight to iconv_open, hence a NUL-terminated pointer and not a string_view.
    const char* iconv;
    // Single-byte Windows code pages decode their unassigned bytes 0x80..0x9F as C1 controls.
    bool c1_fallback;
};

// Several web names deliberately open a wider iconv table: Shift_JIS uses CP932, EUC-KR uses CP949
// and GBK uses GB18030. An encoding that guess_encoding can return needs a row here, or
// decode_with falls back to UTF-8 repair.
constexpr Codec kCodecs[] = {
    {"windows-874", "CP874", true},         {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},       {"windows-1252", "CP1252", true},
    {"windows-1253", "CP1253", true},       {"windows-1254", "CP1254", true},
    {"windows-1255", "CP1255", true},       {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},       {"windows-1258", "CP1258", true},
    {"ISO-8859-2", "ISO-8859-2", false},    {"ISO-8859-3", "ISO-8859-3", false},
    {"ISO-8859-4", "ISO-8859-4", false},    {"ISO-8859-5", "ISO-8859-5", false},
    {"ISO-8859-6", "ISO-8859-6", false},    {"ISO-8859-7", "ISO-8859-7", false},
    {"ISO-8859-8", "ISO-8859-8", false},    {"ISO-8859-8-I", "ISO-8859-8", false},
    {"ISO-8859-10", "ISO-8859-10", false},  {"ISO-8859-13", "ISO-8859-13", false},
    {"ISO-8859-14", "ISO-8859-14", false},  {"ISO-8859-15", "ISO-8859-15", false},
    {"ISO-8859-16", "ISO-8859-16", false},  {"KOI8-R", "KOI8-R", false},
    {"KOI8-U", "KOI8-RU", false},           {"IBM866", "CP866", false},
    {"macintosh", "MACINTOSH", false},      {"x-mac-cyrillic", "MAC-UK", false},
    {"Shift_JIS", "CP932", false},          {"EUC-JP", "EUC-JP-MS", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},  {"EUC-KR", "CP949", false},
    {"GBK", "GB18030", false},              {"gb18030", "GB18030", false},
    {"Big5", "BIG5-HKSCS", false},
};

struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

struct DetectorFree {
    void operator()(uchardet* u) const { uchardet_delete(u); }
};

// Converts with iconv, replacing every sequence it refuses with U+FFFD and carrying on.
std::string convert(const Codec& codec, std::string_view bytes) {
    iconv_t raw = iconv_open("UTF-8", codec.iconv);
    // iconv_open reports failure as -1, not null, so the test must come before the unique_ptr
    // takes ownership; otherwise iconv_close would be called on -1. An encoding the platform's
    // iconv lacks is treated as damaged UTF-8.
    if (raw == reinterpret_cast<iconv_t>(-1)) return utf8_repair(bytes);
    std::unique_ptr<void, IconvClose> cd(raw);

    std::string out;
    out.reserve(bytes.size() * 3);
    std::array<char, 1024> buf;
    // iconv's signature wants a mutable pointer, but it only advances the pointer and leaves the
    // bytes alone.
    char* in = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        char* o = buf.data();
        std::size_t room = buf.size();
        std::size_t r = iconv(raw, &in, &left, &o, &room);
        // Saved at once, because the append below may allocate and change errno.
        int err = errno;
        // Output made before a failure is valid and must be kept, since in and left have already
        // moved past the input it came from.
        out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
        if (r != static_cast<std::size_t>(-1)) continue;
        // The buffer was full. The next round resumes at the advanced input position with an empty
        // buffer.
        if (err == E2BIG) continue;
        if (err == EINVAL) {  // the input ends inside a sequence
            append_utf8(out, 0xFFFD);
            break;
        }
        // EILSEQ (or anything else): the offending byte becomes one replacement character.
        auto b = static_cast<unsigned char>(*in);
        // If iconv refuses 0x81 under windows-1252, it comes out as U+0081; the same byte refused
        // under Shift_JIS gives U+FFFD.
        append_utf8(out, codec.c1_fallback && b >= 0x80 && b <= 0x9F ? static_cast<char32_t>(b) : char32_t{0xFFFD});
        // Stepping over one byte guarantees progress, and lets decoding pick up again at the very
        // next byte.
        ++in;
        --left;
    }
    // Stateful encodings may owe a final shift sequence.
    char* o = buf.data();
    std::size_t room = buf.size();
    iconv(raw, nullptr, nullptr, &o, &room);
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    return utf8_valid(out) ? out : utf8_repair(out);
}

}  // namespace

// The statistical guess for unlabelled legacy text, as a web encoding name. When the
// detector has no usable answer, the top-level domain's customary encoding serves.
std::string detect_encoding(std::string_view raw) {
    // The detector wants its calls in this order: data, end of data, then the charset query. The
    // name belongs to the detector, so the result is copied from the static table. An empty string
    // means that no detector was created, that it refused the data, or that its answer has no row
    // in the table.
    std::unique_ptr<uchardet, DetectorFree> det(uchardet_new());
    if (det && uchardet_handle_data(det.get(), raw.data(), raw.size()) == 0) {
        uchardet_data_end(det.get());
        const char* name = uchardet_get_charset(det.get());
        for (const auto& [detector, whatwg] : kDetectorNames)
            if (name && iequals(name, detector)) return std::string(whatwg);
    }
    return {};
}

std::string guess_encoding(std::string_view raw, std::string_view tld) {
    std::string detected = detect_encoding(raw);
    // Falls through three levels: the detector, the domain default, then windows-1252, so the
    // result is never empty. Without a detector answer, "jp" gives Shift_JIS and "de" gives
    // windows-1252. The view points into detected or a static table, both of which outlive it.
    std::string_view guess = detected;
    if (guess.empty())
        for (const auto& [domain, whatwg] : kTldDefaults)
            if (iequals(tld, domain)) guess = whatwg;
    if (guess.empty()) guess = "windows-1252";
    return std::string(guess);
}

std::string decode_with(std::string_view encoding, std::string_view bytes) {
    // The Unicode encodings have no row in kCodecs and are handled by the helpers in utf8.cpp.
    if (iequals(encoding, "UTF-8")) return utf8_repair(bytes);
    if (iequals(encoding, "UTF-16LE")) return utf16le_to_utf8(bytes);
    if (iequals(encoding, "UTF-16BE")) return utf16be_to_utf8(bytes);
    // This name stands for content that must not be decoded: any non-empty input collapses to a
    // single U+FFFD.
    if (iequals(encoding, "replacement")) return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    for (const auto& codec : kCodecs)
        if (iequals(encoding, codec.whatwg)) return convert(codec, bytes);
    return utf8_repair(bytes);
}

}  // namespace text

DecodedName decode_name(std::string_view raw) {
    // The flag is false only here, where the bytes are kept unchanged. Plain ASCII names also
    // leave by this path.
    if (text::utf8_valid(raw)) return {std::string(raw), false};

    std::string encoding = text::guess_encoding(raw, "th");
    // A name made up only of ASCII and bytes 0xA1 to 0xFB is read as Thai, even against a definite
    // detector answer. The bytes A1 D2 pass and become U+0E01 U+0E32; a single 0x99 is enough to
    // keep the guess instead.
    bool thai_range = true;
    for (unsigned char b : raw)
        if (!(b < 0x80 || (b >= 0xA1 && b <= 0xFB))) thai_range = false;
    if (thai_range) encoding = "windows-874";

    // A byte-order mark outranks any guess.
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return {text::utf8_repair(raw.substr(3)), true};
    // 0xFF and 0xFE never occur in valid UTF-8, so names with these marks always get this far. The
    // mark is stripped before decoding.
    if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") return {text::utf16le_to_utf8(raw.substr(2)), true};
    if (raw.size() >= 2 && raw.substr(0, 2) == "\xFE\xFF") return {text::utf16be_to_utf8(raw.substr(2)), true};
    return {text::decode_with(encoding, raw), true};
}

}  // namespace kestravon
