// Builds 7z archives byte by byte for tests of damaged input: the signature header, packed
// streams and a header written property by property, with every checksum right unless a test
// breaks it on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "malformed_harness.hpp"

namespace kestravon::test::malformed {

// ---------------------------------------------------------------- building archives by hand

// A number in the header's variable-length form.
inline std::string num(std::uint64_t v) {
    for (int n = 0; n < 8; ++n) {
        if (v < (std::uint64_t(1) << (7 * (n + 1)))) {
            std::string s(1, static_cast<char>((0xFF00u >> n) & 0xFF));
            s[0] = static_cast<char>(static_cast<std::uint8_t>(s[0]) | static_cast<std::uint8_t>(v >> (8 * n)));
            return s + le(v, n);
        }
    }
    return std::string(1, '\xFF') + le(v, 8);
}

// UTF-8 to UTF-16LE, without a terminator.
inline std::string u16(std::string_view s) {
    std::string out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < s.size();) {
        std::uint8_t c = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        int len;
        if (c < 0x80) cp = c, len = 1;
        else if (c < 0xE0) cp = c & 0x1F, len = 2;
        else if (c < 0xF0) cp = c & 0x0F, len = 3;
        else cp = c & 0x07, len = 4;
        for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

struct Member {
    std::string name16;  // raw UTF-16LE
    std::optional<std::string> data;
    bool dir = false;
    std::optional<std::uint32_t> attr;
};

inline Member file(std::string_view name, std::string data, std::optional<std::uint32_t> attr = std::nullopt) {
    return Member{u16(name), std::move(data), false, attr};
}
inline Member folder(std::string_view name) { return Member{u16(name), std::nullopt, true, std::nullopt}; }

// Unix-extension attributes for a mode.
inline std::uint32_t unix_attr(std::uint32_t mode) { return 0x8000u | (mode << 16) | 0x20u; }

// Signature header + packed streams + header, with every CRC right.
inline std::string seal(const std::string& packed, const std::string& header) {
    std::string start = le(packed.size(), 8) + le(header.size(), 8) + le(crc32_of(header), 4);
    return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(crc32_of(start), 4) + start + packed + header;
}

// The header that lies where the start header points.
inline std::string header_of(const std::string& a) { return a.substr(32 + get_le(a, 12, 8), get_le(a, 20, 8)); }

// The archive with its header replaced, CRCs fixed.
inline std::string with_header(const std::string& a, const std::string& header) {
    return seal(a.substr(32, get_le(a, 12, 8)), header);
}

// Reads a number in the header's variable-length form at `at`, moving `at` past it.
inline std::uint64_t read_num(const std::string& s, std::size_t& at) {
    const auto first = static_cast<std::uint8_t>(s.at(at++));
    int extra = 0;
    while (extra < 8 && (first & (0x80u >> extra))) ++extra;
    std::uint64_t v = extra < 7 ? (first & ((0x80u >> extra) - 1)) : 0;
    std::uint64_t low = 0;
    for (int i = 0; i < extra; ++i) low |= std::uint64_t(static_cast<std::uint8_t>(s.at(at++))) << (8 * i);
    return extra < 8 ? low | (v << (8 * extra)) : low;
}

// Where the packed stream of an encoded header starts, as an offset in `a` (an archive whose
// header is an encoded header with one packed stream).
inline std::size_t encoded_header_stream_at(const std::string& a) {
    const std::string h = header_of(a);
    std::size_t at = 2;  // the encoded-header and pack-info property ids
    if (h.size() < 3 || h[0] != 0x17 || h[1] != 0x06) return 0;
    return 32 + static_cast<std::size_t>(read_num(h, at));
}

// Recomputes the start header's CRC only (for start headers changed on purpose).
inline std::string reseal_start(std::string a) {
    std::string crc = le(crc32_of(a.substr(12, 20)), 4);
    a.replace(8, 4, crc);
    return a;
}

inline std::string bits(const std::vector<bool>& v) {
    std::string out((v.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

inline std::string files_info(const std::vector<Member>& m) {
    std::string h = "\x05" + num(m.size());
    std::vector<bool> empty_stream, empty_file;
    bool any_empty = false, any_empty_file = false, any_attr = false;
    for (const auto& x : m) {
        empty_stream.push_back(!x.data);
        any_empty = any_empty || !x.data;
        if (!x.data) {
            empty_file.push_back(!x.dir);
            any_empty_file = any_empty_file || !x.dir;
        }
        any_attr = any_attr || x.attr;
    }
    if (any_empty) h += "\x0E" + num(bits(empty_stream).size()) + bits(empty_stream);
    if (any_empty_file) h += "\x0F" + num(bits(empty_file).size()) + bits(empty_file);
    std::string names(1, '\0');
    for (const auto& x : m) names += x.name16 + std::string(2, '\0');
    h += "\x11" + num(names.size()) + names;
    if (any_attr) {
        std::string a("\x01\x00", 2);
        for (const auto& x : m) a += le(x.attr.value_or(x.dir ? 0x10u : 0x20u), 4);
        h += "\x15" + num(a.size()) + a;
    }
    return h + '\0';
}

// Every member with data in a block of its own, stored with the Copy coder.
inline std::string build(const std::vector<Member>& m) {
    std::string packed, sizes, crcs;
    std::uint64_t n = 0;
    for (const auto& x : m)
        if (x.data) {
            packed += *x.data;
            sizes += num(x.data->size());
            crcs += le(crc32_of(*x.data), 4);
            ++n;
        }
    std::string h = "\x01";
    if (n > 0) {
        h += "\x04";
        h += "\x06" + num(0) + num(n) + "\x09" + sizes + '\0';
        h += "\x07\x0B" + num(n) + '\0';
        for (std::uint64_t i = 0; i < n; ++i) h += std::string("\x01\x01\x00", 3);
        h += "\x0C" + sizes + "\x0A\x01" + crcs + '\0';
        h += '\0';
    }
    h += files_info(m);
    return seal(packed, h + '\0');
}

// One block holding one file "a" of `packed`, described by a hand-written block record.
inline std::string one_block(const std::string& packed, const std::string& folder_record, const std::string& unpack_sizes,
                      std::optional<std::uint32_t> crc = std::nullopt, const std::string& pack_info = "") {
    std::string h = "\x01\x04";
    h += pack_info.empty() ? "\x06" + num(0) + num(1) + "\x09" + num(packed.size()) + '\0' : pack_info;
    h += "\x07\x0B\x01" + std::string(1, '\0') + folder_record + "\x0C" + unpack_sizes;
    if (crc) h += "\x0A\x01" + le(*crc, 4);
    h += '\0';
    h += '\0';
    // The file "a", which has data: no empty-stream property.
    h += "\x05\x01\x11" + num(5) + std::string(1, '\0') + u16("a") + std::string(2, '\0') + '\0';
    return seal(packed, h + '\0');
}

inline std::string copy_record() { return std::string("\x01\x01\x00", 3); }
inline std::string lzma2_record(std::uint8_t prop) { return std::string("\x01\x21\x21\x01", 4) + static_cast<char>(prop); }

// LZMA2 stored chunks: no compressor needed.
inline std::string lzma2_stored(const std::string& data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        std::size_t n = std::min<std::size_t>(65536, data.size() - at);
        out += static_cast<char>(at == 0 ? 0x01 : 0x02);
        out += static_cast<char>((n - 1) >> 8);
        out += static_cast<char>((n - 1) & 0xFF);
        out += data.substr(at, n);
    }
    return out + '\0';
}

}  // namespace kestravon::test::malformed
