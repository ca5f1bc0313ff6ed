// The LZMA/LZMA2 decoder of our own against liblzma: the same bytes for every stream liblzma's
// encoder writes (presets, lc/lp/pb, dictionary sizes, every LZMA2 chunk kind), read through
// inputs and outputs of awkward sizes, and the same failures for damaged streams.
#include <lzma.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/lzma.hpp"
#include "codec/lzma_dec.hpp"
#include "io/io.hpp"
#include "trickle_reader.hpp"

using namespace kestravon;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using kestravon::test::Trickle;

// What a decoder gives: its bytes, and the text of its failure ("" when it ends well).
struct Decoded {
    std::string data;
    std::string error;
};

Decoded drain(io::IoResult<std::unique_ptr<io::Reader>> dec, std::size_t piece) {
    Decoded d;
    if (!dec) {
        d.error = "cannot start: " + dec.error().text();
        return d;
    }
    std::vector<std::uint8_t> buf(piece);
    for (;;) {
        auto n = (*dec)->read(buf);
        if (!n) {
            d.error = n.error().text();
            return d;
        }
        if (*n == 0) return d;
        d.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

Decoded ours(const std::string& stream, const codec::LzmaChain& chain, std::size_t piece = 65536,
             bool trickle = false) {
    std::unique_ptr<io::Reader> in;
    if (trickle) in = std::make_unique<Trickle>(stream);
    else in = std::make_unique<io::MemoryReader>(bytes_of(stream));
    return drain(codec::lzma_decoder(std::move(in), chain), piece);
}

Decoded reference(const std::string& stream, const codec::LzmaChain& chain) {
    return drain(codec::liblzma_decoder(std::make_unique<io::MemoryReader>(bytes_of(stream)), chain), 65536);
}

// Deterministic data of several kinds.
std::uint64_t next(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}
std::string text_like(std::size_t n, std::uint64_t seed) {
    static const char* words[] = {"the ", "archive ", "member ", "stream ", "of ", "and ", "dictionary ", "a ",
                                  "window\n", "match ", "literal ", "coder, ", "range ", "bits. ", "LZMA ", "x "};
    std::string s;
    while (s.size() < n) s += words[next(seed) % 16];
    s.resize(n);
    return s;
}
std::string records(std::size_t n, std::uint64_t seed) {
    std::string s;
    for (std::uint32_t i = 0; s.size() < n; ++i) {
        std::uint32_t rec[4] = {i, i * 3, static_cast<std::uint32_t>(next(seed) % 50), 0xDEADBEEF};
        s.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    s.resize(n);
    return s;
}
std::string runs(std::size_t n, std::uint64_t seed) {
    std::string s;
    while (s.size() < n) {
        const std::size_t period = 1 + next(seed) % 20, len = 2 + next(seed) % 600;
        std::string unit;
        for (std::size_t i = 0; i < period; ++i) unit += static_cast<char>(next(seed));
        for (std::size_t i = 0; i < len; ++i) s += unit[i % period];
    }
    s.resize(n);
    return s;
}
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(next(seed) >> 24);
    return s;
}

struct Params {
    bool lzma2 = true;
    std::uint32_t preset = 6;
    unsigned lc = 3, lp = 0, pb = 2;
    std::uint32_t dict = 1u << 20;
};

// liblzma's raw encoder; for LZMA with `marker` an end marker follows the data.
std::string encode(const std::string& data, const Params& p, bool marker = true) {
    lzma_options_lzma o{};
    EXPECT_FALSE(lzma_lzma_preset(&o, p.preset));
    o.lc = p.lc;
    o.lp = p.lp;
    o.pb = p.pb;
    o.dict_size = p.dict;
    lzma_filter f[2] = {{p.lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!p.lzma2 && !marker) {
        f[0].id = LZMA_FILTER_LZMA1EXT;
        o.ext_size_low = static_cast<std::uint32_t>(data.size());
        o.ext_size_high = 0;
    }
    std::string out(data.size() + data.size() / 8 + 4096, '\0');
    std::size_t pos = 0;
    const lzma_ret r = lzma_raw_buffer_encode(f, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                              out.size());
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    return out;
}

codec::LzmaChain chain_for(const Params& p, std::uint64_t size, codec::LzmaChain::End end) {
    codec::LzmaChain c;
    c.lzma2 = p.lzma2;
    c.props.lc = p.lc;
    c.props.lp = p.lp;
    c.props.pb = p.pb;
    c.props.dict = p.dict;
    c.size = size;
    c.end = end;
    return c;
}

// The control bytes of an LZMA2 stream's chunks, walking their headers.
std::set<int> chunk_kinds(const std::string& s) {
    std::set<int> kinds;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        if (c == 0) break;
        if (c < 0x80) {
            kinds.insert(c);
            i += 3 + ((std::size_t(std::uint8_t(s[i + 1])) << 8) | std::uint8_t(s[i + 2])) + 1;
        } else {
            kinds.insert(c & 0xE0);
            i += (c >= 0xC0 ? 6 : 5) + ((std::size_t(std::uint8_t(s[i + 3])) << 8) | std::uint8_t(s[i + 4])) + 1;
        }
    }
    return kinds;
}

// The stream with each chunk that states the properties in force again (after stored data,
// which liblzma's encoder follows so) turned into one that resets the state alone.
std::string state_resets(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    bool props = false;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        if (c == 0) {
            out += s.substr(i);
            break;
        }
        if (c < 0x80) {
            if (c == 1) props = false;
            const std::size_t n = 3 + ((std::size_t(std::uint8_t(s[i + 1])) << 8) | std::uint8_t(s[i + 2])) + 1;
            out += s.substr(i, n);
            i += n;
            continue;
        }
        const std::size_t head = c >= 0xC0 ? 6 : 5;
        const std::size_t n = head + ((std::size_t(std::uint8_t(s[i + 3])) << 8) | std::uint8_t(s[i + 4])) + 1;
        if ((c & 0xE0) == 0xC0 && props) {
            out += static_cast<char>(0xA0 | (c & 0x1F));
            out += s.substr(i + 1, 4);
            out += s.substr(i + 6, n - 6);
        } else {
            out += s.substr(i, n);
        }
        if (c >= 0xC0) props = true;
        i += n;
    }
    return out;
}

// Our whole-buffer LZMA2 decoding of `stream` into exactly `size` bytes.
bool whole(const std::string& stream, std::size_t size, std::uint32_t dict, std::string& out) {
    std::vector<std::uint8_t> buf(size + codec::lzmadec::kWholeSlack);
    const bool ok = codec::lzmadec::lzma2_decode_whole(bytes_of(stream), std::span(buf.data(), size),
                                                       codec::lzmadec::kWholeSlack, dict);
    out.assign(reinterpret_cast<const char*>(buf.data()), size);
    return ok;
}

struct RoundTrip {
    const char* label;
    Params p;
};

class LzmaDecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Every kind of data, every way of ending an LZMA stream, outputs and inputs in odd pieces.
TEST_P(LzmaDecRoundTrip, SameBytesAsTheInputAndAsLiblzma) {
    const Params& p = GetParam().p;
    const std::string data = text_like(150000, 1) + records(90000, 2) + runs(120000, 3) + random_bytes(70000, 4) +
                             text_like(60000, 5);
    const std::string stream = encode(data, p);
    using End = codec::LzmaChain::End;
    std::vector<End> ends = {End::SizeOrMarker};
    if (!p.lzma2) ends = {End::SizeOrMarker, End::Marker, End::Size};
    for (End end : ends) {
        SCOPED_TRACE(static_cast<int>(end));
        const auto chain = chain_for(p, data.size(), end);
        for (std::size_t piece : {std::size_t(1) << 20, std::size_t(4093), std::size_t(1)}) {
            if (piece == 1 && p.preset != 6) continue;  // one byte at a time: a single case suffices
            const Decoded got = ours(stream, chain, piece, piece == 4093);
            EXPECT_EQ(got.error, "") << piece;
            EXPECT_TRUE(got.data == data) << piece << ": " << got.data.size();
        }
        const Decoded ref = reference(stream, chain);
        EXPECT_EQ(ref.error, "");
        EXPECT_TRUE(ref.data == data);
    }
    if (!p.lzma2) {
        // Without an end marker: the size ends the stream.
        const std::string bare = encode(data, p, false);
        ASSERT_LT(bare.size(), stream.size());
        for (End end : {End::SizeOrMarker, End::Size}) {
            const Decoded got = ours(bare, chain_for(p, data.size(), end));
            EXPECT_EQ(got.error, "");
            EXPECT_TRUE(got.data == data);
        }
        // Read to an end marker that is not there, it ends early.
        EXPECT_EQ(ours(bare, chain_for(p, data.size(), End::Marker)).error,
                  reference(bare, chain_for(p, data.size(), End::Marker)).error);
    } else {
        std::string out;
        EXPECT_TRUE(whole(stream, data.size(), p.dict, out));
        EXPECT_TRUE(out == data);
        EXPECT_FALSE(whole(stream, data.size() - 1, p.dict, out));
        EXPECT_FALSE(whole(stream, data.size() + 1, p.dict, out));
        EXPECT_FALSE(whole(stream + "x", data.size(), p.dict, out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LzmaDecRoundTrip,
    ::testing::Values(RoundTrip{"lzma2_p0", {true, 0, 3, 0, 2, 1u << 20}},
                      RoundTrip{"lzma2_p1", {true, 1, 3, 0, 2, 1u << 20}},
                      RoundTrip{"lzma2_p6", {true, 6, 3, 0, 2, 8u << 20}},
                      RoundTrip{"lzma2_p9_extreme", {true, 9 | LZMA_PRESET_EXTREME, 3, 0, 2, 1u << 20}},
                      // A window smaller than the data: it wraps, and matches reach across.
                      RoundTrip{"lzma2_dict_4k", {true, 6, 3, 0, 2, 4096}},
                      RoundTrip{"lzma2_dict_64k", {true, 6, 3, 0, 2, 65536}},
                      RoundTrip{"lzma2_lc0_lp2_pb0", {true, 6, 0, 2, 0, 1u << 20}},
                      RoundTrip{"lzma2_lc4_lp0_pb4", {true, 6, 4, 0, 4, 1u << 20}},
                      RoundTrip{"lzma_p1", {false, 1, 3, 0, 2, 1u << 20}},
                      RoundTrip{"lzma_p6", {false, 6, 3, 0, 2, 8u << 20}},
                      RoundTrip{"lzma_p9", {false, 9, 3, 0, 2, 1u << 20}},
                      RoundTrip{"lzma_dict_4k", {false, 6, 3, 0, 2, 4096}},
                      RoundTrip{"lzma_dict_100k", {false, 6, 3, 0, 2, 100000}},
                      RoundTrip{"lzma_lc0_lp0_pb0", {false, 6, 0, 0, 0, 1u << 20}},
                      RoundTrip{"lzma_lc1_lp3_pb1", {false, 6, 1, 3, 1, 1u << 20}},
                      RoundTrip{"lzma_lc4_lp0_pb3", {false, 6, 4, 0, 3, 65536}}),
    [](const auto& info) { return std::string(info.param.label); });

// Every chunk kind: stored with and without a dictionary reset, LZMA with new properties and
// a dictionary reset, new properties alone, a state reset, nothing reset; and streams joined
// at a dictionary reset.
TEST(LzmaDec, EveryLzma2ChunkKind) {
    const Params p{true, 6, 3, 0, 2, 1u << 20};
    // Incompressible data first (stored chunks, then new properties without a dictionary
    // reset), text after stored data (a state reset), long text (chunks that reset nothing).
    const std::string a = random_bytes(70000, 7) + text_like(400000, 8) + random_bytes(300000, 9) +
                          text_like(200000, 10);
    const std::string sa = encode(a, p);
    const std::string b = text_like(100000, 11) + random_bytes(70000, 12);
    const std::string sb = encode(b, p);
    // A stream whose middle starts again with a dictionary reset.
    const std::string joined = state_resets(sa.substr(0, sa.size() - 1) + sb);
    const std::string data = a + b;
    std::set<int> kinds = chunk_kinds(joined);

    EXPECT_EQ(kinds, (std::set<int>{0x01, 0x02, 0x80, 0xA0, 0xC0, 0xE0}));
    const auto chain = chain_for(p, data.size(), codec::LzmaChain::End::SizeOrMarker);
    for (std::size_t piece : {std::size_t(1) << 20, std::size_t(65521), std::size_t(333)}) {
        const Decoded got = ours(joined, chain, piece, piece == 333);
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(got.data == data) << piece;
    }
    std::string out;
    EXPECT_TRUE(whole(joined, data.size(), p.dict, out));
    EXPECT_TRUE(out == data);
    // The empty stream.
    EXPECT_EQ(ours(std::string(1, '\0'), chain_for(p, 0, codec::LzmaChain::End::SizeOrMarker)).data, "");
    EXPECT_TRUE(whole(std::string(1, '\0'), 0, p.dict, out));
}

// Damage that a check of the format meets: the same failure as liblzma's, and the same bytes
// before it.
TEST(LzmaDec, DamagedStreamsFailAsLiblzmaDoes) {
    const std::string data = text_like(40000, 21) + runs(20000, 22);
    const Params p2{true, 6, 3, 0, 2, 1u << 20};
    const Params p1{false, 6, 3, 0, 2, 1u << 20};
    const std::string s2 = encode(data, p2), s1 = encode(data, p1), bare = encode(data, p1, false);
    using End = codec::LzmaChain::End;
    struct Case {
        const char* what;
        std::string stream;
        codec::LzmaChain chain;
    };
    auto with = [](std::string s, std::size_t at, char c) {
        s[at] = c;
        return s;
    };
    const auto c2 = chain_for(p2, data.size(), End::SizeOrMarker);
    const auto c1m = chain_for(p1, data.size(), End::Marker);
    const auto c1k = chain_for(p1, data.size(), End::SizeOrMarker);
    const auto c1s = chain_for(p1, data.size(), End::Size);
    std::vector<Case> cases = {
        {"lzma2 empty input", "", c2},
        {"lzma2 cut in a header", s2.substr(0, 3), c2},
        {"lzma2 cut in a chunk", s2.substr(0, s2.size() / 2), c2},
        {"lzma2 without its end", s2.substr(0, s2.size() - 1), c2},
        {"lzma2 bad control byte", with(s2, 0, 0x03), c2},
        {"lzma2 first chunk keeps the dictionary", with(s2, 0, static_cast<char>(0x80 | (s2[0] & 0x1F))), c2},
        {"lzma2 bad properties", with(s2, 5, static_cast<char>(225)), c2},
        {"lzma2 lc + lp above 4", with(s2, 5, static_cast<char>(4 + 9 * 1)), c2},
        {"lzma2 range coder not starting at 0", with(s2, 6, 1), c2},
        {"lzma2 packed size too large", with(s2, 4, static_cast<char>(s2[4] + 1)), c2},
        {"lzma2 unpacked size too large", with(s2, 2, static_cast<char>(s2[2] + 1)), c2},
        {"lzma empty input", "", c1m},
        {"lzma cut in the start", s1.substr(0, 3), c1m},
        {"lzma cut in the data", s1.substr(0, s1.size() / 2), c1m},
        {"lzma cut in the data, size known", s1.substr(0, s1.size() / 2), c1k},
        {"lzma cut in the data, size only", s1.substr(0, s1.size() / 2), c1s},
        {"lzma without the end of its marker", s1.substr(0, s1.size() - 1), c1m},
        {"lzma range coder not starting at 0", with(s1, 0, 1), c1m},
        {"lzma marker before the size", s1, chain_for(p1, data.size() + 10, End::SizeOrMarker)},
        {"lzma size inside the data", bare, chain_for(p1, data.size() - 10, End::SizeOrMarker)},
        {"lzma size past the data", bare, chain_for(p1, data.size() + 10, End::SizeOrMarker)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded ref = reference(c.stream, c.chain);
        const Decoded got = ours(c.stream, c.chain, 4096);
        EXPECT_NE(ref.error, "");
        EXPECT_EQ(got.error, ref.error);
        const std::size_t n = std::min(got.data.size(), ref.data.size());
        EXPECT_EQ(got.data.substr(0, n), ref.data.substr(0, n));
    }
}

// Bytes changed anywhere: the decoder ends well exactly when liblzma does, with the same
// bytes, and agrees with it on the bytes before a failure.
TEST(LzmaDec, ChangedBytesAgreeWithLiblzma) {
    const std::string data = text_like(20000, 31) + records(8000, 32) + runs(8000, 33);
    using End = codec::LzmaChain::End;
    struct Kind {
        Params p;
        End end;
    };
    const Kind kinds[] = {{{true, 6, 3, 0, 2, 1u << 20}, End::SizeOrMarker},
                          {{false, 6, 3, 0, 2, 1u << 20}, End::Marker},
                          {{false, 6, 3, 0, 2, 1u << 20}, End::SizeOrMarker},
                          {{false, 6, 3, 0, 2, 4096}, End::Size}};
    std::uint64_t seed = 99;
    for (const Kind& k : kinds) {
        const std::string stream = encode(data, k.p);
        const auto chain = chain_for(k.p, data.size(), k.end);
        for (int i = 0; i < 150; ++i) {
            std::string s = stream;
            const std::size_t at = next(seed) % s.size();
            s[at] = static_cast<char>(s[at] ^ (1 + next(seed) % 255));
            const Decoded ref = reference(s, chain);
            const Decoded got = ours(s, chain, 8192);
            SCOPED_TRACE(std::to_string(at) + " in kind " + std::to_string(&k - kinds));
            EXPECT_EQ(got.error.empty(), ref.error.empty()) << got.error << " / " << ref.error;

            if (got.error.empty() && ref.error.empty()) {
                EXPECT_TRUE(got.data == ref.data);
            } else {
                const std::size_t n = std::min(got.data.size(), ref.data.size());
                EXPECT_TRUE(got.data.compare(0, n, ref.data, 0, n) == 0);
            }
        }
    }
}

}  // namespace
