// Member-name decoding: any bytes give valid UTF-8; valid UTF-8 comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto d = kestravon::decode_name(raw);
    if (!kestravon::text::utf8_valid(d.text)) std::abort();
    if (kestravon::text::utf8_valid(raw) && (d.legacy || d.text != raw)) std::abort();
    if (!kestravon::text::utf8_valid(raw) && !d.legacy) std::abort();
    // The web decoders on their own, through a few stateful and multi-byte encodings.
    if (size > 0) {
        const char* encs[] = {"Shift_JIS", "EUC-JP", "ISO-2022-JP", "EUC-KR", "gb18030", "Big5", "windows-874", "UTF-16BE"};
        auto t = kestravon::text::decode_with(encs[data[0] % 8], raw.substr(1));
        if (!kestravon::text::utf8_valid(t)) std::abort();
    }
    return 0;
}
