// zlib as the reference inflater of the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace kestravon::test {

// What zlib inflates from `in` with `window_bits` (-15 raw Deflate, 15 + 16 one gzip
// member); nothing unless the input is exactly one whole stream, ending at its last byte.
inline std::optional<std::string> zlib_inflate_whole(std::string_view in, int window_bits) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int ret;
    do {
        char buf[65536];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        ret = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (ret == Z_OK);
    const bool whole = ret == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace kestravon::test
