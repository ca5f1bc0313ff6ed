// The bzip2 decoder of our own against the peers (bzip2, pbzip2) and libbz2's decoder: the
// same bytes for every stream they write, an error for every stream they refuse, and blocks
// built bit by bit to reach each check of the format.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bzip2_block.hpp"
#include "codec/codec.hpp"
#include "io/io.hpp"
#include "trickle_reader.hpp"
#include "test_util.hpp"

extern "C" int BZ2_rNums[512];

using namespace kestravon;
using namespace kestravon::test;
namespace bz = kestravon::codec::bzip2;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything a decoder gives, read in odd-sized pieces; the error text on failure.
io::IoResult<std::string> read_all(io::Reader& r) {
    std::string out;
    std::vector<std::uint8_t> buf(65521);
    for (;;) {
        auto n = r.read(buf);
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

io::IoResult<std::string> ours(const std::string& stream) {
    auto r = codec::bzip2_decoder(std::make_unique<io::MemoryReader>(bytes_of(stream)));
    return read_all(*r);
}

using kestravon::test::Trickle;

io::IoResult<std::string> ours_trickled(const std::string& stream) {
    auto r = codec::bzip2_decoder(std::make_unique<Trickle>(stream));
    return read_all(*r);
}

io::IoResult<std::string> libbz2(const std::string& stream) {
    auto r = bz::libbz2_decoder(std::make_unique<io::MemoryReader>(bytes_of(stream)));
    return read_all(*r);
}

std::string through(const std::string& data, const std::string& command) {
    ScratchDir d;
    write_file(d / "in", data);
    if (run(command + " < " + q(d / "in") + " > " + q(d / "out")) != 0) return {};
    return read_file(d / "out");
}

std::uint32_t crc_of(const std::string& s) {
    return ~bz::crc_update(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

std::string text(std::size_t n) {
    const char* words[] = {"block ", "stream ", "selector ", "table ", "run ", "\n", "origin ", "a "};
    std::string s;
    std::uint32_t x = 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 8];
    }
    s.resize(n);
    return s;
}

// Runs of 1 to 300 equal bytes, each byte unlike its neighbours' runs: every run length on
// both sides of the run-length stage's limit of four, and past a count byte's 255.
std::string runs() {
    std::string s;
    for (int len = 1; len <= 300; ++len) s.append(static_cast<std::size_t>(len), static_cast<char>('a' + len % 26));
    return s;
}

// Writes bits most significant first.
struct BitWriter {
    std::string out;
    int used = 0;  // bits of the last byte
    void put(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 0) out += '\0';
            if ((v >> i) & 1) out.back() = static_cast<char>(out.back() | (0x80 >> used));
            used = (used + 1) & 7;
        }
    }
};

// A block built by hand: by default the block of "ab" (last column "ba", origin 0), the bytes
// 'a' and 'b' in use, two tables of four 2-bit codes (RUNA 00, RUNB 01, first-but-one 10,
// end 11), one selector. Each field can be set to what the format forbids.
struct HandBlock {
    std::uint32_t crc = 0;  // 0: the CRC of "ab"
    std::uint32_t origin = 0;
    bool no_bytes = false;
    int groups = 2;
    int selectors = 1;
    int selector_ones = 0;  // the first selector's unary digits
    int first_length = 2;   // each table's starting code length
    std::vector<int> symbols = {2, 2, 3};
    int level = 1;
    bool end = true;  // the end signature and the combined CRC

    std::string stream() const {
        const std::uint32_t block_crc = crc ? crc : crc_of("ab");
        BitWriter w;
        w.out = "BZh" + std::to_string(level);
        w.put(0x314159265359ull, 48);
        w.put(block_crc, 32);
        w.put(0, 1);
        w.put(origin, 24);
        if (no_bytes) {
            w.put(0, 16);
        } else {
            w.put(0x0200, 16);  // the range 0x60..0x6F
            w.put(0x6000, 16);  // 'a' and 'b'
        }
        w.put(static_cast<std::uint64_t>(groups), 3);
        w.put(static_cast<std::uint64_t>(selectors), 15);
        for (int i = 0; i < selectors; ++i) {
            for (int k = 0; k < (i == 0 ? selector_ones : 0); ++k) w.put(1, 1);
            w.put(0, 1);
        }
        for (int t = 0; t < groups; ++t) {
            w.put(static_cast<std::uint64_t>(first_length), 5);
            for (int s = 0; s < 4; ++s) w.put(0, 1);  // every length stays
        }
        for (int s : symbols) w.put(static_cast<std::uint64_t>(s), 2);
        if (end) {
            w.put(0x177245385090ull, 48);
            w.put(block_crc, 32);  // one block: the combined CRC is its CRC
        }
        return w.out;
    }
};

}  // namespace

// What bzip2 and pbzip2 write at levels 1 and 9, alone and one stream after another, whole or
// in pieces, decodes to the input, as libbz2 decodes it.
TEST(Bzip2Decoder, MatchesThePeersOverATableOfInputs) {
    std::string all256;
    for (int i = 0; i < 256; ++i) all256 += static_cast<char>(i);
    const struct {
        const char* name;
        std::string data;
    } inputs[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"runs of 1 to 300", runs()},
        {"every byte value", all256 + all256},
        {"900k random", random_bytes(900000, 3)},
        {"text", text(1500000)},
        {"zeros", std::string(3000000, '\0')},
    };
    std::vector<std::string> commands = {"bzip2 -1 -c", "bzip2 -9 -c"};
    if (have_tool("pbzip2")) commands.push_back("pbzip2 -9 -c -p2");
    for (const auto& in : inputs) {
        for (const auto& cmd : commands) {
            SCOPED_TRACE(std::string(in.name) + " / " + cmd);
            const std::string z = through(in.data, cmd);
            ASSERT_FALSE(z.empty());
            auto got = ours(z);
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_TRUE(*got == in.data) << got->size() << " bytes against " << in.data.size();
            auto twice = ours(z + z);
            ASSERT_TRUE(twice.has_value()) << twice.error().text();
            EXPECT_TRUE(*twice == in.data + in.data);
            auto trickled = ours_trickled(z + z);
            ASSERT_TRUE(trickled.has_value()) << trickled.error().text();
            EXPECT_TRUE(*trickled == in.data + in.data);
            auto ref = libbz2(z);
            ASSERT_TRUE(ref.has_value());
            EXPECT_TRUE(*ref == *got);
        }
    }
}

// The block function on its own: from the first block's signature on, each call gives one
// block's bytes and where the next begins, until the end signature with the combined CRC.
TEST(Bzip2Block, DecodesAStreamBlockByBlockFromBitOffsets) {
    const std::string data = text(250000) + random_bytes(120000, 9);
    const std::string z = through(data, "bzip2 -1 -c");
    ASSERT_GT(z.size(), 4u);
    bz::BlockDecoder dec;
    std::vector<std::uint8_t> out(100000);
    std::string got;
    std::uint64_t bit = 32;
    std::uint32_t combined = 0;
    int blocks = 0;
    for (;;) {
        bz::BlockHead head;
        const std::ptrdiff_t n = dec.decode(bytes_of(z), bit, 1, out, head);
        if (head.status == bz::Status::stream_end) {
            EXPECT_EQ(head.crc, combined);
            EXPECT_EQ((head.end_bit + 7) / 8, z.size());
            break;
        }
        ASSERT_GE(n, 0) << head.what;
        ASSERT_EQ(head.status, bz::Status::block);
        EXPECT_EQ(dec.crc(), head.crc);
        combined = ((combined << 1) | (combined >> 31)) ^ head.crc;
        got.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
        EXPECT_GT(head.end_bit, bit);
        bit = head.end_bit;
        ++blocks;
    }
    EXPECT_GE(blocks, 4);
    EXPECT_TRUE(got == data);

    // A buffer smaller than the block, a level out of range, input cut short.
    bz::BlockHead head;
    EXPECT_LT(dec.decode(bytes_of(z), 32, 1, std::span<std::uint8_t>(out.data(), 1000), head), 0);
    EXPECT_EQ(head.status, bz::Status::damaged);
    EXPECT_LT(dec.decode(bytes_of(z), 32, 0, out, head), 0);
    EXPECT_EQ(head.status, bz::Status::damaged);
    EXPECT_LT(dec.decode(bytes_of(z).first(2000), 32, 1, out, head), 0);
    EXPECT_EQ(head.status, bz::Status::truncated);
}

// Blocks as very old encoders wrote them, randomised: libbz2 and we give the same bytes.
TEST(Bzip2Decoder, RandomisedBlocksDecodeLikeLibbz2) {
    // Text without runs of four, so that the run-length stage changes nothing.
    std::string plain = text(200000);
    for (std::size_t i = 3; i < plain.size(); ++i)
        if (plain[i] == plain[i - 1] && plain[i] == plain[i - 2] && plain[i] == plain[i - 3])
            plain[i] = plain[i] == 'x' ? 'y' : 'x';
    std::string flipped = plain;
    std::size_t at = 0;
    for (int k = 0;; k = (k + 1) & 511) {
        at += static_cast<std::size_t>(BZ2_rNums[k]);
        if (at - 2 >= flipped.size()) break;
        flipped[at - 2] = static_cast<char>(flipped[at - 2] ^ 1);
    }
    for (std::size_t i = 3; i < flipped.size(); ++i)
        ASSERT_FALSE(flipped[i] == flipped[i - 1] && flipped[i] == flipped[i - 2] && flipped[i] == flipped[i - 3]) << i;
    // The encoder's block of the flipped text, marked randomised, with the CRCs of the plain.
    std::string z = through(flipped, "bzip2 -9 -c");
    ASSERT_GT(z.size(), 30u);
    z[14] = static_cast<char>(z[14] | 0x80);
    const std::uint32_t crc = crc_of(plain);
    for (int i = 0; i < 4; ++i) z[10 + i] = static_cast<char>(crc >> (24 - 8 * i));
    // The combined CRC: the last 32 bits before the final byte's padding.
    auto bit = [&](std::size_t b) { return (static_cast<unsigned char>(z[b / 8]) >> (7 - b % 8)) & 1; };
    std::size_t crc_at = 0;
    for (std::size_t pad = 0; pad < 8 && !crc_at; ++pad) {
        std::uint64_t m = 0;
        const std::size_t from = z.size() * 8 - pad - 80;
        for (std::size_t b = 0; b < 48; ++b) m = (m << 1) | bit(from + b);
        if (m == 0x177245385090ull) crc_at = from + 48;
    }
    ASSERT_NE(crc_at, 0u);
    for (int b = 0; b < 32; ++b) {
        const std::size_t p = crc_at + static_cast<std::size_t>(b);
        const char mask = static_cast<char>(0x80 >> (p % 8));
        z[p / 8] = static_cast<char>(((crc >> (31 - b)) & 1) ? (z[p / 8] | mask) : (z[p / 8] & ~mask));
    }
    ASSERT_TRUE(through(z, "bzip2 -dc") == plain) << "the peer does not read the crafted stream";
    auto got = ours(z);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == plain);
}

// Each check of the format, reached by a hand-made block: an error, as libbz2 gives one,
// never a crash, and the intact block decodes.
TEST(Bzip2Decoder, EachForbiddenFieldIsAnError) {
    HandBlock intact;
    ASSERT_TRUE(libbz2(intact.stream()).value_or("?") == "ab") << "the hand-made block is not the one described";
    EXPECT_TRUE(ours(intact.stream()).value_or("?") == "ab");

    std::vector<int> many_runs(23, 1);  // RUNB 23 times: a run of 2^24 - 2
    many_runs.push_back(3);
    std::vector<int> past_the_level(17, 1);  // RUNB 17 times: 262142 copies of 'a' at level 1
    past_the_level.push_back(3);
    std::vector<int> more_groups(60, 2);  // 60 symbols, one selector of 50
    more_groups.push_back(3);

    struct Case {
        const char* name;
        HandBlock b;
    } cases[] = {
        {"block CRC", [] { HandBlock b; b.crc = 0x12345678; return b; }()},
        {"origin past the block", [] { HandBlock b; b.origin = 2; return b; }()},
        {"no byte in use", [] { HandBlock b; b.no_bytes = true; return b; }()},
        {"one table", [] { HandBlock b; b.groups = 1; return b; }()},
        {"seven tables", [] { HandBlock b; b.groups = 7; return b; }()},
        {"no selector", [] { HandBlock b; b.selectors = 0; return b; }()},
        {"selector past the tables", [] { HandBlock b; b.selector_ones = 2; return b; }()},
        {"code length 0", [] { HandBlock b; b.first_length = 0; return b; }()},
        {"code length 21", [] { HandBlock b; b.first_length = 21; return b; }()},
        {"run too long", [&] { HandBlock b; b.symbols = many_runs; return b; }()},
        {"block past its level", [&] { HandBlock b; b.symbols = past_the_level; return b; }()},
        {"more groups than selectors", [&] { HandBlock b; b.symbols = more_groups; return b; }()},
        {"no end", [] { HandBlock b; b.end = false; return b; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string z = c.b.stream();
        EXPECT_FALSE(libbz2(z).has_value());
        auto got = ours(z);
        EXPECT_FALSE(got.has_value());
        if (!got) { EXPECT_FALSE(got.error().text().empty()); }
    }
    // A level large enough for the run takes it; the run-length stage then reads every fifth
    // 'a' as a count of 97 more.
    const std::string many_a((262142 / 5) * 101 + 262142 % 5, 'a');
    HandBlock big;
    big.symbols = past_the_level;
    big.level = 3;
    big.crc = crc_of(many_a);
    EXPECT_TRUE(libbz2(big.stream()).value_or("") == many_a);
    EXPECT_TRUE(ours(big.stream()).value_or("") == many_a);
}

// A small stream cut at every length, and with each of its bits flipped in turn: an error or
// the exact bytes, and an error exactly where libbz2 gives one (for a cut, the same error).
TEST(Bzip2Decoder, TruncationsAndFlippedBitsFailCleanly) {
    const std::string data = text(1200) + runs().substr(0, 600);
    const std::string z = through(data, "bzip2 -1 -c") + through("second", "bzip2 -1 -c");
    ASSERT_GT(z.size(), 100u);
    for (std::size_t len = 0; len < z.size(); ++len) {
        // A cut between the two streams leaves the first whole.
        auto got = ours(z.substr(0, len));
        auto ref = libbz2(z.substr(0, len));
        EXPECT_EQ(got.has_value(), ref.has_value()) << len;
        if (got) { EXPECT_TRUE(*got == data) << len; }
        // The same error: the end of the input, never damage.
        if (!got && !ref) { EXPECT_EQ(got.error().text(), ref.error().text()) << len; }
    }
    for (std::size_t b = 0; b < z.size() * 8; ++b) {
        std::string bad = z;
        bad[b / 8] = static_cast<char>(bad[b / 8] ^ (0x80 >> (b % 8)));
        auto got = ours(bad);
        auto ref = libbz2(bad);
        EXPECT_EQ(got.has_value(), ref.has_value()) << "bit " << b;
        // Bits that change nothing: a larger block size digit, the padding after a stream,
        // the code lengths of a table no selector picks.
        if (got) { EXPECT_TRUE(*got == data + "second") << "bit " << b; }
    }
}
