// Stream codecs against the peer tools: what they write we read, what we write they accept.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "codec/codec.hpp"
#include "codec/implode.hpp"
#include "io/io.hpp"
#include "test_util.hpp"
#include "zlib_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

using Decode = std::unique_ptr<io::Reader> (*)(std::unique_ptr<io::Reader>);

// Deterministic text that compresses, but not trivially, and spans many codec buffers.
std::string sample(std::size_t size, unsigned seed = 1) {
    std::string s;
    s.reserve(size);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same text on every run, and
    // another seed gives different text.
    std::uint32_t x = seed * 2654435761u + 1;
    const char* words[] = {"archive ", "member ", "stream ", "deflate ", "block ", "\n", "0123 ", "zz "};
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // The upper half of x decides, since the low bits of such a generator repeat quickly. If
        // it is 14, 14 % 7 is 0 and one raw byte of any value, zero included, is added; if it is
        // 15, 15 % 8 is 7 and "zz " is added. The raw bytes keep the text from compressing too
        // well.
        if ((x >> 16) % 7 == 0) s += static_cast<char>(x >> 24);
        else s += words[(x >> 16) % 8];
    }
    // The last word can overshoot by up to seven characters; this cuts the text to exactly `size`.
    s.resize(size);
    return s;
}

std::unique_ptr<io::Reader> open(const std::filesystem::path& p) {
    auto f = io::File::open_read(p);
    EXPECT_TRUE(f.has_value()) << p;
    // The decoders take over their source through a unique_ptr, so the file moves to the heap and
    // closes together with the decoder that owns it.
    return std::make_unique<io::File>(std::move(*f));
}

// Reads a decoder to the end with a deliberately odd buffer size; the error text on failure.
io::IoResult<std::string> decode_all(io::Reader& r, std::size_t chunk = 7919) {
    std::string out;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        // Text decoded before the error is dropped, so a caller sees either the complete content
        // or the error.
        if (!n) return tl::unexpected(n.error());
        // A read of zero bytes is the only sign of the end; a short read just means that the loop
        // goes on.
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

io::IoResult<std::string> decode_file(Decode make, const std::filesystem::path& p) {
    auto r = make(open(p));
    return decode_all(*r);
}

// The zstd factory can fail by itself and returns an expected value, so it does not fit the Decode
// pointer type. The case tables below store nullptr for zstd to select this function.
io::IoResult<std::string> decode_zstd_file(const std::filesystem::path& p) {
    auto r = codec::zstd_decoder(open(p));
    if (!r) return tl::unexpected(r.error());
    // The first star unwraps the expected value, the second the unique_ptr inside it.
    return decode_all(**r);
}

// A view without a copy: the string has to outlive the span and whatever reader is built on it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encodes `content` in uneven pieces into `out`.
void encode_to(const std::filesystem::path& out, std::unique_ptr<codec::Encoder> (*make)(io::Writer&, int), int level,
               const std::string& content) {
    auto f = io::File::create(out);
    ASSERT_TRUE(f.has_value());
    // The encoder writes through a reference to *f. Being declared after `f`, it is destroyed
    // first and never refers to a closed file.
    auto enc = make(*f, level);
    ASSERT_TRUE(enc);
    // Pieces grow as 1, 4, 13, 40, 121 and so on, which covers tiny and very large writes in one
    // run. The last one is cut to what is left: 10 bytes go out as 1, 4 and 5.
    std::size_t pos = 0, piece = 1;
    while (pos < content.size()) {
        std::size_t n = std::min(piece, content.size() - pos);
        ASSERT_TRUE(enc->write(bytes(content).subspan(pos, n)).has_value());
        pos += n;
        piece = piece * 3 + 1;
    }
    // Whatever the encoder still holds and the end of the stream reach the file here; without this
    // call the peers would see a truncated stream.
    ASSERT_TRUE(enc->finish().has_value());
    ASSERT_TRUE(enc->finish().has_value()) << "a second finish is harmless";
}

}  // namespace

// ---------------------------------------------------------------- decoders read the peers

TEST(CodecDecode, PeerStreamsRoundTrip) {
    ScratchDir d;
    std::string content = sample(700 * 1024);
    write_file(d / "c", content);
    struct Case {
        const char* cmd;
        const char* suffix;
        Decode make;
    } cases[] = {
        {"gzip -6 -c", ".gz", codec::gzip_decoder},
        {"xz -c", ".xz", codec::xz_decoder},
        {"xz --format=lzma -c", ".lzma", codec::xz_decoder},
        {"bzip2 -c", ".bz2", codec::bzip2_decoder},
        {"zstd -q -c", ".zst", nullptr},
    };
    // The .xz and .lzma cases share one factory, so the decoder has to tell the two formats apart
    // from the data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto out = d / (std::string("c") + c.suffix);
        ASSERT_EQ(run(std::string(c.cmd) + " " + q(d / "c") + " > " + q(out)), 0);
        auto got = c.make ? decode_file(c.make, out) : decode_zstd_file(out);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // Compared as a bool so that a mismatch does not print both texts of 700 KB each.
        EXPECT_TRUE(*got == content);
    }
}

TEST(CodecDecode, ConcatenatedStreamsReadAsOne) {
    ScratchDir d;
    std::string a = sample(100000, 2), b = sample(3000, 3), c = "tail";
    write_file(d / "a", a);
    write_file(d / "b", b);
    write_file(d / "c", c);
    std::string parts = q(d / "a") + " " + q(d / "b") + " " + q(d / "c");
    struct Case {
        const char* tool;
        Decode make;
    } cases[] = {{"gzip", codec::gzip_decoder}, {"xz", codec::xz_decoder}, {"bzip2", codec::bzip2_decoder}, {"zstd -q", nullptr}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tool);
        auto out = d / "joined";
        // The tool runs once per file, so the output holds three complete streams back to back,
        // and each pass of the outer loop overwrites it.
        std::string cmd = "for f in " + parts + "; do " + k.tool + " -c \"$f\"; done > " + q(out);
        ASSERT_EQ(run(cmd), 0);
        auto got = k.make ? decode_file(k.make, out) : decode_zstd_file(out);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // A decoder that stops at the end of the first stream would return 100000 bytes instead of
        // 100000 + 3000 + 4 = 103004.
        EXPECT_TRUE(*got == a + b + c);
    }
}

// Hands out at most `piece` bytes per read, so that stream boundaries fall anywhere
// relative to what the decoder has buffered.
class TrickleReader final : public io::Reader {
public:
    // `piece` must be at least 1; with 0 the first read would already look like the end of the
    // data.
    TrickleReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // The smallest of three limits: the caller's buffer, the piece size and what is left. 8
        // bytes in pieces of 3 come out as 3, 3, 2 and then 0, which is the end.
        std::size_t n = std::min({out.size(), piece_, data_.size() - pos_});
        std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_;
    // Never passes data_.size(), because each read is limited to the rest; the subtraction in
    // read() therefore cannot wrap.
    std::size_t pos_ = 0;
};

TEST(CodecDecode, GzipMembersSplitAtAnyInputBoundary) {
    // Several members (one empty, one tiny, one stored-looking) read through pieces of
    // 1, 3, 7 and 8 bytes and a prime-sized piece: every member boundary must be found
    // even when the decoder has already taken bytes of the next member into its bit buffer.
    ScratchDir d;
    std::vector<std::string> contents = {sample(70000, 11), "", "x", sample(1000, 12), std::string(5000, 'q')};
    std::string joined, expect;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto in = d / ("m" + std::to_string(i));
        write_file(in, contents[i]);
        // gzip is given a file name and stores it, so these members carry a name field of varying
        // position in the stream, not just the fixed ten header bytes.
        joined += capture("gzip -c " + q(in));
        expect += contents[i];
    }
    for (std::size_t piece : {1u, 3u, 7u, 8u, 4099u}) {
        SCOPED_TRACE(piece);
        // A fresh decoder and a fresh copy of the input for each size, since both are used up by
        // reading.
        auto dec = codec::gzip_decoder(std::make_unique<TrickleReader>(joined, piece));
        // A small output buffer as well, so the decoder has to stop and resume on the output side
        // while its input arrives in fragments.
        auto got = decode_all(*dec, 1000);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(*got == expect);
    }
    // Garbage after the last member is still refused when it arrives a byte at a time.
    auto dec = codec::gzip_decoder(std::make_unique<TrickleReader>(joined + "garbage!", 1));
    // All five members decode correctly before the error. decode_all still returns only the error,
    // so the good text does not hide the refusal.
    EXPECT_FALSE(decode_all(*dec).has_value());
}

// One gzip member written by zlib with every optional header field: extra field, name,
// comment and header CRC.
std::string gzip_member_with_all_header_fields(const std::string& content) {
    // Zeroing the struct selects zlib's default allocators and must come before the init call.
    // Adding 16 to the window bits asks for a gzip wrapper, without which deflateSetHeader is
    // refused.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    static unsigned char extra[] = "AB\x05\x00extra";
    static char name[] = "a rather long member name.txt";
    static char comment[] = "a comment that spans several pieces of input";
    gz_header head{};
    head.extra = extra;
    // The extra field is stored with an explicit length, while the name and the comment end at
    // their zero byte and need none.
    head.extra_len = 9;
    head.name = reinterpret_cast<Bytef*>(name);
    head.comment = reinterpret_cast<Bytef*>(comment);
    // Asks zlib to add a checksum over the header itself, which the test below relies on to detect
    // a changed name.
    head.hcrc = 1;
    head.os = 3;
    // zlib keeps the pointer and reads the header only when deflate() runs, so `head` and its
    // buffers have to stay alive and unchanged until then.
    EXPECT_EQ(deflateSetHeader(&z, &head), Z_OK);
    // Room for the worst case plus some slack, so that one Z_FINISH call can complete the stream.
    // With too little space deflate() would not return Z_STREAM_END.
    std::string out(deflateBound(&z, content.size()) + 256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused rest of the buffer; left in place, its zero bytes would count as garbage
    // after the member.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(CodecDecode, GzipOptionalHeaderFieldsSplitAnywhere) {
    // The decoder must remember which header fields are still to come when the input ends
    // inside the extra field, the name, the comment or the header CRC.
    ScratchDir d;
    std::string first = sample(30000, 21), second = sample(3000, 22);
    std::string member = gzip_member_with_all_header_fields(first);
    write_file(d / "plain", second);
    // Full header, simpler header, full header: the decoder has to start each member afresh and
    // not carry over which fields the previous one had.
    std::string joined = member + capture("gzip -c " + q(d / "plain")) + member;
    write_file(d / "all.gz", joined);
    // An independent reader confirms the hand-made input first, so a failure further down points
    // at the decoder.
    ASSERT_EQ(capture("gzip -dc " + q(d / "all.gz")), first + second + first) << "gzip reads the fixture";
    // Each size breaks the header at different offsets; size 1 breaks it between all neighbouring
    // bytes, including inside the two-byte lengths and checksum.
    for (std::size_t piece = 1; piece <= 13; ++piece) {
        SCOPED_TRACE(piece);
        auto dec = codec::gzip_decoder(std::make_unique<TrickleReader>(joined, piece));
        auto got = decode_all(*dec, 999);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(*got == first + second + first);
    }
    // The header CRC is checked: the member's name changed by one byte is refused.
    std::string bad = member;
    // The name is stored uncompressed, so it can be found and changed in place. Its length stays
    // the same and only the header checksum no longer matches.
    bad[bad.find("rather")] = 'R';
    for (std::size_t piece : {1u, 5u, 4096u}) {
        auto dec = codec::gzip_decoder(std::make_unique<TrickleReader>(bad, piece));
        auto got = decode_all(*dec);
        ASSERT_FALSE(got.has_value()) << piece;
        // The message is the one a wrong header start gives as well; callers cannot tell the two
        // apart by text.
        EXPECT_EQ(got.error().text(), "invalid gzip header");
    }
}

TEST(CodecDecode, TruncatedStreamsFail) {
    ScratchDir d;
    write_file(d / "c", sample(200000, 4));
    struct Case {
        const char* tool;
        Decode make;
    } cases[] = {{"gzip", codec::gzip_decoder}, {"xz", codec::xz_decoder}, {"bzip2", codec::bzip2_decoder}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tool);
        std::string full = capture(std::string(k.tool) + " -c " + q(d / "c"));
        // Half the file ends in the middle of compressed data.
        write_file(d / "t", full.substr(0, full.size() / 2));
        EXPECT_FALSE(decode_file(k.make, d / "t").has_value());
        // One byte short, only the closing part of the stream is incomplete. The content may
        // already be decoded in full, yet the result has to be an error.
        write_file(d / "t", full.substr(0, full.size() - 1));
        EXPECT_FALSE(decode_file(k.make, d / "t").has_value());
    }
}

TEST(CodecDecode, ZstdEndingInsideFrameIsIncompleteFrame) {
    ScratchDir d;
    write_file(d / "c", sample(300000, 5));
    std::string full = capture("zstd -q -c " + q(d / "c"));
    // The cuts are one byte before the end, in the middle, and at 6 bytes, where little more than
    // the four-byte magic number is present.
    for (std::size_t cut : {full.size() - 1, full.size() / 2, std::size_t{6}}) {
        write_file(d / "t.zst", full.substr(0, cut));
        auto got = decode_zstd_file(d / "t.zst");
        ASSERT_FALSE(got.has_value()) << cut;
        EXPECT_EQ(got.error().text(), "incomplete frame");
    }
    // A complete frame followed by the start of another is just as incomplete.
    write_file(d / "t.zst", full + full.substr(0, 10));
    auto got = decode_zstd_file(d / "t.zst");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "incomplete frame");
}

TEST(CodecDecode, GzipBadHeaderIsReportedByTheFirstRead) {
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. The two magic bytes are right, but the method byte is 9 where gzip defines only 8,
    // Deflate.
    std::string junk("\x1f\x8b\x09\x00 not really gzip at all", 28);
    // The factory returns a plain unique_ptr and has no way to report an error, so a bad header
    // can only surface in a read.
    auto r = codec::gzip_decoder(std::make_unique<io::MemoryReader>(bytes(junk)));
    std::uint8_t buf[64];
    auto n = r->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "invalid gzip header");
}

TEST(CodecDecode, GzipCorruptDataAndTrailerFail) {
    ScratchDir d;
    std::string content = sample(50000, 6);
    write_file(d / "c", content);
    std::string gz = capture("gzip -c " + q(d / "c"));
    std::string bad_crc = gz;
    // The trailer is four bytes of CRC followed by four bytes of length. Six from the end is
    // therefore the third CRC byte, and the XOR is sure to change it.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    write_file(d / "x.gz", bad_crc);
    EXPECT_FALSE(decode_file(codec::gzip_decoder, d / "x.gz").has_value());
    std::string bad_data = gz;
    // The header takes 10 bytes plus 2 for the stored name "c" and its zero byte, so offsets 40 to
    // 59 lie in the compressed data. Whether the damage breaks a code or only the checksum,
    // reading must fail.
    for (std::size_t i = 40; i < 60; ++i) bad_data[i] = static_cast<char>(0xff);
    write_file(d / "x.gz", bad_data);
    EXPECT_FALSE(decode_file(codec::gzip_decoder, d / "x.gz").has_value());
    // Trailing bytes that are not another member are not silently accepted.
    write_file(d / "x.gz", gz + "garbage");
    EXPECT_FALSE(decode_file(codec::gzip_decoder, d / "x.gz").has_value());
}

TEST(CodecDecode, RawDeflateStopsAtTheEndOfItsStream) {
    std::string content = sample(90000, 7);
    io::VectorWriter w;
    auto enc = codec::deflate_encoder(w, 6);
    ASSERT_TRUE(enc->write(bytes(content)).has_value());
    ASSERT_TRUE(enc->finish().has_value());
    std::vector<std::uint8_t> stream = w.data;
    std::size_t deflate_size = stream.size();
    const std::string after = "NEXT-ENTRY-HEADER";
    stream.insert(stream.end(), after.begin(), after.end());

    io::MemoryReader mem(stream);
    auto dec = codec::deflate_decoder(std::make_unique<io::LimitReader>(mem, deflate_size));
    auto got = decode_all(*dec, 4096);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(*got == content);
    std::uint8_t one[1];
    EXPECT_EQ(dec->read(one).value(), 0u) << "stays at the end";

    // Without a limit the decoder still ends where the Deflate stream ends.
    auto dec2 = codec::deflate_decoder(std::make_unique<io::MemoryReader>(stream));
    auto got2 = decode_all(*dec2);
    ASSERT_TRUE(got2.has_value());
    EXPECT_TRUE(*got2 == content);

    // Cut short inside the stream: an error, not a short result.
    auto dec3 = codec::deflate_decoder(
        std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>(stream).first(deflate_size / 2)));
    EXPECT_FALSE(decode_all(*dec3).has_value());
}

TEST(CodecDecode, EmptyInputs) {
    std::vector<std::uint8_t> none;
    // gzip, xz and bzip2 need at least one header, so no input at all is an error. Each temporary
    // decoder lives until the end of its statement, long enough for decode_all.
    EXPECT_FALSE(decode_all(*codec::gzip_decoder(std::make_unique<io::MemoryReader>(none))).has_value());
    EXPECT_FALSE(decode_all(*codec::xz_decoder(std::make_unique<io::MemoryReader>(none))).has_value());
    EXPECT_FALSE(decode_all(*codec::bzip2_decoder(std::make_unique<io::MemoryReader>(none))).has_value());
    auto z = codec::zstd_decoder(std::make_unique<io::MemoryReader>(none));
    ASSERT_TRUE(z.has_value());
    // For zstd, zero frames are a valid stream with empty content, so the same input succeeds.
    auto got = decode_all(**z);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

// ---------------------------------------------------------------- encoders read by the peers

TEST(CodecEncode, GzipHeaderAndPeerCheck) {
    ScratchDir d;
    std::string content = sample(400000, 8);
    write_file(d / "c", content);
    // The second number is the header's extra-flags byte: 4 for the fastest level, 2 for the
    // strongest and 0 for anything between.
    for (auto [level, xfl] : {std::pair{1, 4}, std::pair{6, 0}, std::pair{9, 2}}) {
        SCOPED_TRACE(level);
        auto out = d / "o.gz";
        encode_to(out, codec::gzip_encoder, level, content);
        std::string gz = read_file(out);
        // Header and trailer alone take 10 + 8 = 18 bytes. Stopping here on a shorter file also
        // keeps the index accesses below in range.
        ASSERT_GT(gz.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
        EXPECT_EQ(gz[2], 8) << "Deflate";
        EXPECT_EQ(gz[3], 0) << "no name, comment, extra field or header CRC";
        // With no time stored, the same content at the same level gives the same bytes whenever it
        // is compressed.
        EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "modification time 0";
        EXPECT_EQ(static_cast<unsigned char>(gz[8]), xfl);
        EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255) << "OS unknown";
        EXPECT_EQ(run("gzip -t " + q(out)), 0);
        EXPECT_TRUE(capture("gzip -dc " + q(out)) == content);
    }
}

TEST(CodecEncode, GzipOfNothingIsACompleteMember) {
    io::VectorWriter w;
    auto enc = codec::gzip_encoder(w, 6);
    ASSERT_TRUE(enc->finish().has_value());
    // 10 header bytes, 2 for an empty final Deflate block and 8 for the trailer make 20. The
    // encoder must write the header even though write() was never called.
    ASSERT_EQ(w.data.size(), 20u);
    EXPECT_EQ(std::vector<std::uint8_t>(w.data.end() - 8, w.data.end()), std::vector<std::uint8_t>(8, 0))
        << "CRC 0 and length 0";
    // The counterpart of EmptyInputs: a complete member without content reads as an empty result,
    // while zero bytes of input are refused.
    auto dec = codec::gzip_decoder(std::make_unique<io::MemoryReader>(w.data));
    auto got = decode_all(*dec);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

TEST(CodecEncode, RawDeflateMatchesZlib) {
    std::string content = sample(200000, 9);
    for (int level : {1, 6, 9}) {
        io::VectorWriter w;
        auto enc = codec::deflate_encoder(w, level);
        ASSERT_TRUE(enc->write(bytes(content)).has_value());
        ASSERT_TRUE(enc->finish().has_value());
        // Inflated by zlib itself as the independent reader.
        auto out = zlib_inflate_whole(std::string_view(reinterpret_cast<const char*>(w.data.data()), w.data.size()), -15);
        EXPECT_TRUE(out == content) << level;
    }
}

TEST(CodecEncode, XzBzip2ZstdPassThePeers) {
    ScratchDir d;
    std::string content = sample(600000, 10);
    struct Case {
        // The three factories share this signature, so a plain function pointer is enough to put
        // them in one table.
        std::unique_ptr<codec::Encoder> (*make)(io::Writer&, int);
        int level;
        const char* test;
        const char* unpack;
    } cases[] = {
        {codec::xz_encoder, 1, "xz -t", "xz -dc"},          {codec::xz_encoder, 9, "xz -t", "xz -dc"},
        {codec::bzip2_encoder, 1, "bzip2 -t", "bzip2 -dc"}, {codec::bzip2_encoder, 9, "bzip2 -t", "bzip2 -dc"},
        {codec::zstd_encoder, 1, "zstd -q -t", "zstd -q -dc"}, {codec::zstd_encoder, 19, "zstd -q -t", "zstd -q -dc"},
    };
    // Each format runs at a low and a high level: 1 and 9 for xz and bzip2, 1 and 19 for zstd,
    // whose scale goes further.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " level " + std::to_string(c.level));
        auto out = d / "o";
        encode_to(out, c.make, c.level, content);
        // The tool's own integrity check comes first; the comparison below then shows that the
        // valid stream also holds the right content.
        EXPECT_EQ(run(std::string(c.test) + " " + q(out)), 0);
        EXPECT_TRUE(capture(std::string(c.unpack) + " " + q(out)) == content);
    }
}

TEST(CodecEncode, StreamHeadersCarryTheSettings) {
    std::string content = sample(300000, 11);
    // Returns a copy of the bytes after finish(), so the result does not depend on the writer or
    // the encoder, which both end with the call.
    auto encode = [&](std::unique_ptr<codec::Encoder> (*make)(io::Writer&, int), int level) {
        io::VectorWriter w;
        auto enc = make(w, level);
        EXPECT_TRUE(enc->write(bytes(content)).has_value());
        EXPECT_TRUE(enc->finish().has_value());
        return w.data;
    };
    // xz: stream flags name CRC-64 (check ID 4).
    auto xz = encode(codec::xz_encoder, 6);
    // An xz stream header is 12 bytes long: 6 of magic, 2 of flags and 4 of CRC. The two checks
    // below read the flags at offsets 6 and 7.
    ASSERT_GT(xz.size(), 12u);
    EXPECT_EQ(xz[6], 0);
    EXPECT_EQ(xz[7], 4);
    // bzip2: "BZh" and the block size in hundreds of kilobytes.
    for (int level : {1, 6, 9}) {
        // Level 6 must start with "BZh6", for blocks of 600 kB.
        auto bz = encode(codec::bzip2_encoder, level);
        EXPECT_EQ(std::string(bz.begin(), bz.begin() + 4), "BZh" + std::to_string(level));
    }
    // zstd: the level shows in the output (19 is a different, smaller encoding than 1) and one frame.
    auto z1 = encode(codec::zstd_encoder, 1), z19 = encode(codec::zstd_encoder, 19);
    EXPECT_LT(z19.size(), z1.size());
    ScratchDir d;
    write_file(d / "c", content);
    // The tool adds a checksum by default, so that is switched off, as is the content size. Equal
    // bytes also require the installed tool to compress the same way as the linked library; if
    // their versions differ in this, the comparison can fail although both frames are valid.
    std::string peer19 = capture("zstd -q -19 --no-check --no-content-size -c < " + q(d / "c"));
    EXPECT_TRUE(std::string(z19.begin(), z19.end()) == peer19) << "the peer at level 19 writes the same frame";
}

TEST(CodecEncode, WriteAfterFinishFails) {
    io::VectorWriter w;
    // All encoders append to the same writer, which does no harm because only the results of the
    // calls are checked.
    for (auto make : {codec::gzip_encoder, codec::deflate_encoder, codec::xz_encoder, codec::bzip2_encoder, codec::zstd_encoder}) {
        auto enc = make(w, 6);
        ASSERT_TRUE(enc->finish().has_value());
        std::uint8_t b[1] = {1};
        // Data accepted now would land behind the finished stream or vanish, so the encoder has to
        // refuse it.
        EXPECT_FALSE(enc->write(b).has_value());
    }
}

TEST(CodecDecode, FailuresRepeatOnLaterReads) {
    ScratchDir d;
    write_file(d / "c", sample(300000, 12));
    struct Case {
        const char* tool;
        Decode make;
    } cases[] = {{"gzip", codec::gzip_decoder}, {"xz", codec::xz_decoder}, {"bzip2", codec::bzip2_decoder}, {"zstd -q", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        std::string full = capture(std::string(c.tool) + " -c " + q(d / "c"));
        // Two thirds of the stream: enough for some reads to succeed before the failure.
        std::string cut = full.substr(0, full.size() * 2 / 3);
        std::unique_ptr<io::Reader> r;
        // bytes() gives only a view of `cut`, which is declared before `r` and so stays alive as
        // long as the decoder.
        auto src = std::make_unique<io::MemoryReader>(bytes(cut));
        if (c.make) r = c.make(std::move(src));
        else r = std::move(*codec::zstd_decoder(std::move(src)));
        // decode_all stops at the first error and leaves the decoder in its failed state for the
        // extra read below.
        ASSERT_FALSE(decode_all(*r).has_value());
        std::uint8_t buf[100];
        EXPECT_FALSE(r->read(buf).has_value()) << "a failed stream does not turn into a clean end";
    }
}

// A check that fails at a stream's end fails after the same bytes whatever the size of the
// reads (a reader that asks for more at once gets no fewer): for gzip, xz and bzip2 every byte
// before it, for Zstandard (whose library keeps back what the failing call decoded) all but
// the last stretch.
TEST(CodecDecode, BytesBeforeAFailedCheckComeOutWhateverTheReadSize) {
    ScratchDir d;
    const std::string content = sample(300000, 13);
    write_file(d / "c", content);
    struct Case {
        const char* tool;
        Decode make;
        std::size_t check_from_end;  // a byte of the check that ends the stream
    } cases[] = {{"gzip", codec::gzip_decoder, 6}, {"xz", codec::xz_decoder, 13}, {"bzip2", codec::bzip2_decoder, 2},
                 {"zstd -q", nullptr, 2}};
    for (const auto& c : cases) {
        std::string bad = capture(std::string(c.tool) + " -c " + q(d / "c"));
        bad[bad.size() - c.check_from_end] ^= 0x01;
        std::optional<std::size_t> first;
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{4} << 20}) {
            SCOPED_TRACE(std::string(c.tool) + " reads of " + std::to_string(chunk));
            std::unique_ptr<io::Reader> r;
            auto src = std::make_unique<io::MemoryReader>(bytes(bad));
            if (c.make) r = c.make(std::move(src));
            else r = std::move(*codec::zstd_decoder(std::move(src)));
            std::string got;
            std::vector<std::uint8_t> buf(chunk);
            io::IoResult<std::size_t> n;
            while ((n = r->read(buf)) && *n) got.append(reinterpret_cast<const char*>(buf.data()), *n);
            EXPECT_FALSE(n.has_value());
            EXPECT_TRUE(got == content.substr(0, got.size()));
            if (c.make) {
                EXPECT_EQ(got.size(), content.size());
            }
            if (first) {
                EXPECT_EQ(got.size(), *first);
            }
            first = got.size();
        }
    }
}

// Without the content checksums a Zstandard stream whose checksum is damaged gives all its
// bytes, and a stream cut short still fails.
TEST(CodecDecode, UncheckedZstdSkipsOnlyTheChecksum) {
    ScratchDir d;
    const std::string content = sample(300000, 14);
    write_file(d / "c", content);
    const std::string good = capture("zstd -q -c " + q(d / "c"));
    std::string bad_check = good;
    bad_check[bad_check.size() - 2] ^= 0x01;
    auto decode = [](const std::string& stream, bool checked) {
        auto src = std::make_unique<io::MemoryReader>(bytes(stream));
        auto r = checked ? codec::zstd_decoder(std::move(src), nullptr) : codec::unchecked_zstd_decoder(std::move(src), nullptr);
        EXPECT_TRUE(r);
        return decode_all(**r);
    };
    EXPECT_FALSE(decode(bad_check, true));
    auto unchecked = decode(bad_check, false);
    ASSERT_TRUE(unchecked) << unchecked.error().text();
    EXPECT_TRUE(*unchecked == content);
    EXPECT_FALSE(decode(good.substr(0, good.size() / 2), false));
}

// ---------------------------------------------------------------- Implode, written bit by bit

namespace {

// Bits least significant first; a tree code most significant bit first.
struct BitWriter {
    std::string out;
    unsigned used = 8;
    void bit(unsigned b) {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        out.back() = static_cast<char>(out.back() | ((b & 1) << used++));
    }
    void plain(std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) bit(v >> i);
    }
    // A symbol of a tree of 64 six-bit codes: the longest-first numbering gives symbol s the value 63 - s.
    void code6(unsigned sym) {
        for (unsigned i = 6; i-- > 0;) bit((63 - sym) >> i);
    }
};

// A stored tree of 64 codes of six bits: four runs of sixteen.
const std::string kFlatTree = "\x03\xF5\xF5\xF5\xF5";

io::IoResult<std::string> implode(const std::string& data, std::uint64_t size, codec::ImplodeParams p) {
    auto r = codec::implode_decoder(std::make_unique<io::MemoryReader>(bytes(data)), size, p);
    return decode_all(*r, 3);
}

}  // namespace

TEST(CodecDecode, ImplodeCopiesLiteralsAndZerosBeforeTheStart) {
    // Two trees, 4 KiB window: a copy of 2 from 3 bytes back (before the start: zeros), the
    // literal 'A', a copy of 4 from 1 back, and a copy with the extra length byte (63 + 1 + 2).
    BitWriter w;
    w.out = kFlatTree + kFlatTree;
    w.bit(0), w.plain(2, 6), w.code6(0), w.code6(0);
    w.bit(1), w.plain('A', 8);
    w.bit(0), w.plain(0, 6), w.code6(0), w.code6(2);
    w.bit(0), w.plain(0, 6), w.code6(0), w.code6(63), w.plain(1, 8);
    auto got = implode(w.out, 2 + 1 + 4 + 66, {});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::string(2, '\0') + std::string(71, 'A'));
    // The declared size ends the output inside a copy.
    got = implode(w.out, 5, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(2, '\0') + "AAA");

    // 8 KiB window: seven low distance bits, and the high bits from the tree.
    BitWriter big;
    big.out = kFlatTree + kFlatTree;
    big.bit(1), big.plain('x', 8);
    big.bit(1), big.plain('y', 8);
    big.bit(0), big.plain(2, 7), big.code6(0), big.code6(1);  // 3 back, minimum length 2 + 1
    got = implode(big.out, 5, {.large_window = true, .literal_tree = false});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::string("xy\0xy", 5));
}

TEST(CodecDecode, ImplodeRefusesTreesThatAreNoPrefixCode) {
    const std::pair<const char*, std::string> cases[] = {
        {"more codes than the tree has", std::string("\x04\xF5\xF5\xF5\xF5\x05", 6) + kFlatTree},
        {"fewer codes than the tree has", std::string("\x02\xF5\xF5\xF5", 4) + kFlatTree},
        {"64 codes of one bit", std::string("\x03\xF0\xF0\xF0\xF0", 5) + kFlatTree},
    };
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        auto got = implode(data + std::string(16, '\x55'), 10, {});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "corrupt imploded data");
    }
}
