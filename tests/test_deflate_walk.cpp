// The Deflate block walker: on streams of every block type it finds the final block and the
// stream's end to the bit, so that a continued stream joined with another inflates (by zlib)
// to both inputs in order; on cut, padded, damaged or random input it refuses, never reading
// outside the buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "codec/deflate_walk.hpp"
#include "tree_util.hpp"
#include "zlib_util.hpp"

using namespace kestravon;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"deflate ", "block ", "walker ", "stored ", "fixed ", "dynamic\n", "42 "};
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += kWords[(x >> 16) % 7];
    }
    s.resize(n);
    return s;
}

// One part of a zlib stream: its bytes at a level and strategy, ended with a flush.
struct Part {
    std::string data;
    int level;
    int strategy;
    int flush;
};

Bytes zlib_raw(const std::vector<Part>& parts) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, parts.front().level, Z_DEFLATED, -15, 8, parts.front().strategy), Z_OK);
    Bytes out;
    for (const Part& p : parts) {
        EXPECT_EQ(deflateParams(&z, p.level, p.strategy), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data.data()));
        z.avail_in = static_cast<uInt>(p.data.size());
        int ret;
        do {
            std::uint8_t buf[16384];
            z.next_out = buf;
            z.avail_out = sizeof buf;
            ret = deflate(&z, p.flush);
            out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        } while (z.avail_out == 0 || (p.flush == Z_FINISH && ret != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// zlib's inflate of one whole raw stream; nothing unless it ends exactly at the input's end.
std::optional<std::string> inflate_raw(const Bytes& in) {
    return kestravon::test::zlib_inflate_whole(
        std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), -15);
}

struct Case {
    const char* name;
    std::string data;  // what the stream holds
    Bytes stream;
};

std::vector<Case> cases() {
    const std::string t = text(300000, 1), n = test::noise(140000, 2);
    std::vector<Case> c;
    auto add = [&](const char* name, std::vector<Part> parts) {
        std::string all;
        for (const Part& p : parts) all += p.data;
        c.push_back({name, all, zlib_raw(parts)});
    };
    add("dynamic", {{t, 6, Z_DEFAULT_STRATEGY, Z_FINISH}});
    add("fixed", {{t, 6, Z_FIXED, Z_FINISH}});
    add("stored", {{n, 0, Z_DEFAULT_STRATEGY, Z_FINISH}});
    add("huffman-only", {{t, 6, Z_HUFFMAN_ONLY, Z_FINISH}});
    add("rle", {{t.substr(0, 50000) + std::string(70000, 'z'), 6, Z_RLE, Z_FINISH}});
    add("incompressible", {{n, 9, Z_DEFAULT_STRATEGY, Z_FINISH}});
    add("mixed-blocks", {{t.substr(0, 90000), 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
                         {t.substr(90000, 5000), 6, Z_FIXED, Z_FULL_FLUSH},
                         {n.substr(0, 70000), 0, Z_DEFAULT_STRATEGY, Z_BLOCK},
                         {t.substr(95000, 777), 1, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH},
                         {"end", 6, Z_FIXED, Z_FINISH}});
    add("empty", {{"", 6, Z_DEFAULT_STRATEGY, Z_FINISH}});
    add("one-byte", {{"x", 6, Z_DEFAULT_STRATEGY, Z_FINISH}});
    c.push_back({"empty-stored-final", "", Bytes{0x01, 0x00, 0x00, 0xff, 0xff}});
    c.push_back({"empty-fixed-final", "", Bytes{0x03, 0x00}});
    return c;
}

TEST(DeflateWalk, FindsTheFinalBlockSoThatStreamsJoin) {
    const Bytes next = zlib_raw({{"and the stream that follows", 6, Z_DEFAULT_STRATEGY, Z_FINISH}});
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(inflate_raw(c.stream), c.data) << "the case itself";
        auto b = codec::walk_deflate(c.stream);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ((b->end_bit + 7) / 8, c.stream.size());
        ASSERT_LT(b->final_header_bit, b->end_bit);
        EXPECT_EQ((c.stream[b->final_header_bit / 8] >> (b->final_header_bit % 8)) & 1, 1) << "the final bit";

        Bytes joined = c.stream;
        ASSERT_TRUE(codec::continue_deflate(joined));
        ASSERT_GE(joined.size(), 4u);
        EXPECT_EQ(Bytes(joined.end() - 4, joined.end()), (Bytes{0, 0, 0xff, 0xff}));
        EXPECT_FALSE(codec::walk_deflate(joined).has_value()) << "no final block any more";
        joined.insert(joined.end(), next.begin(), next.end());
        EXPECT_EQ(inflate_raw(joined), c.data + "and the stream that follows");
    }
}

TEST(DeflateWalk, RefusesCutOrPaddedStreams) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Every cut of the small streams, a spread of cuts of the large ones.
        const std::size_t step = c.stream.size() < 3000 ? 1 : c.stream.size() / 300;
        for (std::size_t cut = 0; cut < c.stream.size(); cut += step) {
            Bytes part(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
            ASSERT_FALSE(codec::walk_deflate(part).has_value()) << "cut at " << cut;
            EXPECT_FALSE(codec::continue_deflate(part));
            EXPECT_EQ(part.size(), cut) << "left as it was";
        }
        Bytes padded = c.stream;
        padded.push_back(0);
        EXPECT_FALSE(codec::walk_deflate(padded).has_value()) << "a byte after the end";
    }
}

// Writes bits first bit lowest, as Deflate sends them; prefix codes first bit of the code first.
struct BitWriter {
    Bytes out;
    unsigned used = 0;
    BitWriter& put(unsigned value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            if (used % 8 == 0) out.push_back(0);
            const unsigned bit = i < 32 ? (value >> i) & 1u : 0u;
            out.back() |= static_cast<std::uint8_t>(bit << (used % 8));
            ++used;
        }
        return *this;
    }
    BitWriter& code(const char* bits) {
        for (const char* b = bits; *b; ++b) put(*b == '1', 1);
        return *this;
    }
};

// A final dynamic block of HLIT and HDIST codes whose lengths are sent as `lengths` (each a
// code-length symbol and its extra bits), then the bits `data`. The code-length code: 18 "0",
// 0 "10", 1 "110", 16 "111".
Bytes dynamic_block(unsigned hlit, unsigned hdist, const std::vector<std::pair<unsigned, unsigned>>& lengths,
                    const char* data) {
    BitWriter w;
    w.put(1, 1).put(2, 2).put(hlit - 257, 5).put(hdist - 1, 5).put(18 - 4, 4);
    // In the order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1.
    const unsigned cl[18] = {3, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    for (unsigned l : cl) w.put(l, 3);
    for (auto [sym, extra] : lengths) {
        w.code(sym == 18 ? "0" : sym == 0 ? "10" : sym == 1 ? "110" : "111");
        if (sym == 18) w.put(extra, 7);
        if (sym == 16) w.put(extra, 2);
    }
    return w.code(data).out;
}

TEST(DeflateWalk, RefusesMalformedBlocks) {
    // Literal 0 and the end-of-block code one bit each ("0" and "1"), distance 0 one bit:
    // 1, 255 zeros (138 + 117), 1, then the distance code's 1.
    const std::vector<std::pair<unsigned, unsigned>> good = {{1, 0}, {18, 127}, {18, 106}, {1, 0}, {1, 0}};
    const Bytes valid = dynamic_block(257, 1, good, "01");
    ASSERT_EQ(inflate_raw(valid), std::string(1, '\0')) << "the block the bad ones differ from";
    ASSERT_TRUE(codec::walk_deflate(valid).has_value());

    struct Bad {
        const char* what;
        Bytes stream;
    };
    const std::vector<Bad> bad = {
        {"reserved block type", BitWriter().put(1, 1).put(3, 2).put(0, 13).out},
        {"stored length and complement disagree", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}},
        {"stored data past the end", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b'}},
        {"287 literal/length codes",
         dynamic_block(287, 1, {{1, 0}, {18, 127}, {18, 106}, {1, 0}, {18, 19}, {1, 0}}, "01")},
        {"31 distance codes", dynamic_block(257, 31, {{1, 0}, {18, 127}, {18, 106}, {1, 0}, {1, 0}, {18, 19}}, "01")},
        {"a repeat with no length before it", dynamic_block(257, 1, {{16, 0}, {18, 127}, {18, 103}, {1, 0}, {1, 0}}, "01")},
        {"lengths past the count", dynamic_block(257, 1, {{1, 0}, {18, 127}, {18, 106}, {1, 0}, {18, 0}}, "01")},
        {"no end-of-block code", dynamic_block(257, 1, {{1, 0}, {18, 127}, {18, 107}, {1, 0}}, "00000000")},
        {"literal/length code over-subscribed",
         dynamic_block(257, 1, {{1, 0}, {1, 0}, {18, 127}, {18, 105}, {1, 0}, {1, 0}}, "01")},
        {"code-length code over-subscribed", [] {
             BitWriter w;
             w.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
             for (int i = 0; i < 19; ++i) w.put(1, 3);
             return w.put(0, 64).out;
         }()},
        // Fixed codes: 286 is "11000110"; length 257 "0000001", then distance 30 "11110".
        {"literal/length symbol 286", BitWriter().put(1, 1).put(1, 2).code("11000110").code("0000000").out},
        {"distance symbol 30", BitWriter().put(1, 1).put(1, 2).code("0000001").code("11110").code("0000000").out},
        {"nothing", {}},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(codec::walk_deflate(b.stream).has_value()) << b.what;
        EXPECT_FALSE(inflate_raw(b.stream).has_value()) << b.what << ": zlib refuses it too";
    }
}

// Random bytes and single-bit damage of real streams: refused or walked, never read outside
// the buffer (the address sanitizer build sees any such read), and whatever is walked ends
// in the last byte.
TEST(DeflateWalk, SurvivesDamageAndRandomBytes) {
    auto check = [](const Bytes& s) {
        auto b = codec::walk_deflate(s);
        if (b) {
            EXPECT_EQ((b->end_bit + 7) / 8, s.size());
            EXPECT_LT(b->final_header_bit, b->end_bit);
        }
    };
    unsigned x = 12345;
    for (int round = 0; round < 3000; ++round) {
        x = x * 1103515245u + 12345u;
        Bytes s((x >> 8) % 600);
        for (auto& byte : s) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        // Streams of each block type, by their first bits.
        if (!s.empty()) s[0] = static_cast<std::uint8_t>((s[0] & ~6u) | ((round % 3) << 1));
        check(s);
    }
    for (const Case& c : cases()) {
        if (c.stream.size() > 200000) continue;
        Bytes s(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.stream.size(), 400)));
        Bytes whole = c.stream;
        for (std::size_t bit = 0; bit < 8 * s.size(); bit += 3) {
            whole[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            check(whole);
            whole[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
