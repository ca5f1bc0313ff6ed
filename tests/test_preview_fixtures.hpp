// Small archives written byte by byte for the preview tests, and the expected page text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace kestravon::test {

// ---------------------------------------------------------------- TAR

struct TarMember {
    // Up to 100 bytes fit the header's name field; a 101-byte name is what first brings in the
    // extra long-name record.
    std::string name;
    std::uint64_t size = 0;  // that many data bytes are written
    char type = '0';         // '0' file, '5' directory
};

namespace detail {

// Fills the digits from the right, so a short value keeps its leading zeros: width 8 and 0644 give
// "0000644" and a NUL. A value too large for the field loses its high digits without an error; the
// 12-byte size field has 11 digits and so holds sizes below 8 GiB.
inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // width - 1 octal digits and a NUL
    std::string digits(width - 1, '0');
    // The test runs before the decrement takes effect in the body, so i goes from width - 2 down
    // to 0 and the unsigned index is not used after it wraps.
    for (std::size_t i = width - 1; i-- > 0 && value;) {
        digits[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

// Builds one 512-byte header block. Fields not set here stay NUL, and the checksum has to come
// last because it covers all the others.
inline std::string tar_header(std::string_view name, std::uint64_t size, char type, bool gnu_magic) {
    std::string h(512, '\0');
    // A name of exactly 100 bytes fills the field with no terminating NUL, which the format
    // allows. A longer one is cut here, and its full text has to come from the record written
    // before this header.
    std::memcpy(h.data(), name.data(), name.size() < 100 ? name.size() : 100);
    put_octal(h.data() + 100, 8, type == '5' ? 0755 : 0644);
    put_octal(h.data() + 108, 8, 1000);
    put_octal(h.data() + 116, 8, 1000);
    put_octal(h.data() + 124, 12, size);
    put_octal(h.data() + 136, 12, 1700000000);
    h[156] = type;
    // Both forms fill the 8 bytes of magic and version. The GNU form is "ustar", two spaces and
    // the literal's own NUL; the POSIX form is "ustar", a NUL and "00". That literal is in two
    // pieces because "\000" in one piece would be read as a single octal escape.
    if (gnu_magic) std::memcpy(h.data() + 257, "ustar  ", 8);
    else std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memcpy(h.data() + 265, "user", 4);
    std::memcpy(h.data() + 297, "group", 5);
    // The checksum is defined as the byte sum of the header with its own field taken as eight
    // spaces, so these must be in place before the loop.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL take bytes 148 to 154, and the space set next takes 155, the customary
    // layout of this field.
    put_octal(h.data() + 148, 7, sum);
    h[155] = ' ';
    return h;
}

// Works on the length of the whole archive, which is enough because each header starts on a block
// boundary. 700 bytes grow by 324 to 1024, while 1024 stays as it is, so a member without data
// gets no extra block.
inline void pad_block(std::string& out) {
    if (out.size() % 512) out.append(512 - out.size() % 512, '\0');
}

}  // namespace detail

// A TAR archive of the members, in order, with the two end blocks. Names longer than
// 100 bytes are carried by a GNU long-name record.
inline std::string tar_archive(const std::vector<TarMember>& members) {
    std::string out;
    for (const auto& m : members) {
        bool long_name = m.name.size() > 100;
        if (long_name) {
            // The record's size counts the NUL appended after the name, hence the + 1. Its data is
            // padded like a file's, so the real header starts on a block boundary.
            out += detail::tar_header("././@LongLink", m.name.size() + 1, 'L', true);
            out += m.name;
            out += '\0';
            detail::pad_block(out);
        }
        out += detail::tar_header(m.name, m.size, m.type, long_name);
        // The content is a run of 'x', so the size alone decides the data. Directories rely on the
        // default size of 0 to have none.
        out.append(m.size, 'x');
        detail::pad_block(out);
    }
    out.append(1024, '\0');
    return out;
}

// ---------------------------------------------------------------- gzip

inline std::string gzip(std::string_view data) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // ones.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound needs an initialised stream, so it follows deflateInit2. With that much room a
    // single Z_FINISH call can complete the stream, and no output loop is needed.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from its worst-case length to the bytes really produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---------------------------------------------------------------- ZIP (stored, UTF-8 names)

inline std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    // ZIP numbers are little-endian. u32 writes its low half first through u16, so 0x04034b50
    // comes out as 50 4B 03 04, which begins with "PK".
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    // The central directory is built alongside the local entries and appended after the last one,
    // so both copies of a member's fields come from the same values.
    std::string out, central;
    for (const auto& [name, data] : members) {
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Taken before the local header is written, because the central entry must point at the
        // header's first byte and not at the data.
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, 0x0800);  // names are UTF-8
        u16(out, 0);       // stored
        u16(out, 0);
        // A DOS date of 1 January 1980: year offset 0, month 1 shifted left by 5, plus day 1,
        // which is 0x21. The time before it is 0.
        u16(out, 0x21);
        u32(out, crc);
        u32(out, static_cast<std::uint32_t>(data.size()));
        u32(out, static_cast<std::uint32_t>(data.size()));
        u16(out, static_cast<unsigned>(name.size()));
        u16(out, 0);
        out += name;
        out += data;

        u32(central, 0x02014b50);
        // The high byte 3 names Unix as the host system, which is what lets readers take a Unix
        // mode from the external attributes below.
        u16(central, 0x031E);
        u16(central, 20);
        u16(central, 0x0800);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, crc);
        u32(central, static_cast<std::uint32_t>(data.size()));
        u32(central, static_cast<std::uint32_t>(data.size()));
        u16(central, static_cast<unsigned>(name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        // The upper 16 bits hold the mode of a regular file, rw-r--r--. The u suffix keeps the
        // shift in unsigned arithmetic, as the result sets the top bit.
        u32(central, 0100644u << 16);
        u32(central, offset);
        central += name;
    }
    // Must be read before the directory is appended, or it would give the directory's end instead
    // of its start.
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    // Entries on this disk, then entries in total. u16 keeps the low 16 bits, so 65,536 members
    // would be written as 0.
    u16(out, static_cast<unsigned>(members.size()));
    u16(out, static_cast<unsigned>(members.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    return out;
}

// ---------------------------------------------------------------- the expected page

inline constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'><style>body{font:14px "
    "-apple-system;margin:28px;color:#222}h1{font-size:22px}p{color:#666}table{width:100%;border-collapse:collapse}"
    "th,td{text-align:left;padding:8px;border-bottom:1px solid #ddd;word-break:break-word}td:last-child{white-space:"
    "nowrap}</style><h1>";

inline constexpr std::string_view kUnavailableBody =
    "<p>Contents unavailable. This archive may require a password or may be unsupported or damaged. Open it in "
    "Kestravon to continue.</p>";

// The page for an escaped title and a body.
inline std::string page_of(std::string_view escaped_title, std::string_view body) {
    // kPageHead ends inside an open h1, which is closed here. The title is inserted as given, so
    // the caller must have escaped it.
    return std::string(kPageHead) + std::string(escaped_title) + "</h1>" + std::string(body);
}

inline std::string unavailable_page(std::string_view escaped_title) { return page_of(escaped_title, kUnavailableBody); }

// One row; `escaped_name` and `size_text` as they appear; a directory has no size.
inline std::string file_row(std::string_view escaped_name, std::string_view size_text) {
    // The four bytes are the UTF-8 form of U+1F4C4, a page symbol. The space after them also ends
    // the last hex escape, which would otherwise take in following hex digits.
    return "<tr><td>\xF0\x9F\x93\x84 " + std::string(escaped_name) + "</td><td>" + std::string(size_text) +
           "</td></tr>";
}
inline std::string dir_row(std::string_view escaped_name) {
    return "<tr><td>\xF0\x9F\x93\x81 " + std::string(escaped_name) + "</td><td></td></tr>";
}

// The count and total are ready-made text and the rows ready-made markup; nothing is formatted or
// escaped here. The wording stays "items" for a count of 1 too.
inline std::string listing_body(std::string_view count, std::string_view total, std::string_view rows,
                                bool note = false) {
    std::string body = "<p>" + std::string(count) + " items \xC2\xB7 Total contents: " + std::string(total) +
                       " \xC2\xB7 No files extracted</p><table><tr><th>Name</th><th>Size</th></tr>" +
                       std::string(rows) + "</table>";
    if (note) body += "<p>Showing first 10,000 items.</p>";
    return body;
}

}  // namespace kestravon::test
