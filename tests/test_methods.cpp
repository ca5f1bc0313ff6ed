// Deflate64, PPMd (variants H and I) and BCJ2: archives written by 7zz decode byte for byte.
//
// Until the container readers dispatch to these decoders, the tests take the packed
// streams out of the archives themselves (ZIP central directory, plain 7z headers).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/bcj2.hpp"
#include "codec/deflate64.hpp"
#include "codec/ppmd7.hpp"
#include "codec/ppmd8.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

namespace kestravon {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes load(const fs::path& p) { return bytes_of(test::read_file(p)); }
void store(const fs::path& p, const Bytes& b) { test::write_file(p, std::string(b.begin(), b.end())); }

// A reader that owns its bytes and hands them out at most `step` at a time.
class OwnedReader final : public io::Reader {
public:
    // The default `step` of SIZE_MAX sets no limit, so each read fills as much of the caller's
    // buffer as the remaining bytes allow.
    explicit OwnedReader(Bytes b, std::size_t step = SIZE_MAX) : b_(std::move(b)), step_(step) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // Taking the smallest of the three keeps `pos_` from passing the end of `b_`. Once
        // everything has been handed out the result is 0, which read_all takes as the end of the
        // data.
        std::size_t n = std::min({out.size(), b_.size() - pos_, step_});
        // An empty vector or span may have a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (n) std::memcpy(out.data(), b_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    Bytes b_;
    std::size_t pos_ = 0, step_;
};

std::unique_ptr<io::Reader> reader_of(Bytes b, std::size_t step = SIZE_MAX) {
    return std::make_unique<OwnedReader>(std::move(b), step);
}

// Reads to the end in chunks of `chunk` bytes.
io::IoResult<Bytes> read_all(io::Reader& r, std::size_t chunk = 1 << 16) {
    // `chunk` must not be 0: a read into an empty buffer returns 0 and would look like the end. It
    // also sets how finely the decoder's output is sliced, so tests pass odd sizes to make it stop
    // and resume in the middle of its work.
    Bytes out, buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        // An error drops the bytes gathered so far; a caller gets either the whole output or the
        // error.
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Test inputs: repetitive text, an executable, and bytes that do not compress.
struct Corpus {
    ScratchDir dir;
    fs::path text, exe, noise, small, mixed;
    Corpus() {
        text = dir / "text.txt";
        // A fixed seed makes the text and noise the same on every run. The raw draws are reduced
        // with `%` because the standard fixes the output of mt19937 but not that of its
        // distributions.
        std::mt19937 rng(7);
        const char* words[] = {"archive", "stream", "decoder", "model", "context", "symbol", "window", "branch", "\n"};
        std::string t;
        while (t.size() < 600000) {
            t += words[rng() % 9];
            t += std::to_string(rng() % 97);
            t += ' ';
        }
        test::write_file(text, t);
        exe = dir / "program.bin";
        // copy_file throws when the source is absent, so tests check have_7zz() before their first
        // call to corpus().
        fs::copy_file("/usr/bin/7zz", exe);
        noise = dir / "noise.bin";
        std::string n(300000, '\0');
        // The cast keeps the low 8 bits of each draw, so each byte value is about equally likely
        // and there is little for a compressor to find.
        for (auto& c : n) c = static_cast<char>(rng());
        test::write_file(noise, n);
        // Text, noise and code: the noise comes out as stored blocks inside the stream.
        mixed = dir / "mixed.bin";
        test::write_file(mixed, t.substr(0, 200000) + n.substr(0, 100000) + test::read_file(exe).substr(0, 200000));
        small = dir / "small.txt";
        test::write_file(small, "hello, hello, hello world\n");
    }
};

const Corpus& corpus() {
    // Built on the first call and shared by the tests that follow, which must therefore leave its
    // files unchanged.
    static Corpus c;
    return c;
}

bool have_7zz() { return test::have_tool("7zz"); }

// ---------------------------------------------------------------- ZIP members

struct ZipMember {
    std::string name;
    unsigned method = 0;
    std::uint64_t size = 0;
    Bytes data;
};

// Neither this nor le32 checks bounds; the caller must know that the whole field lies inside `b`.
unsigned le16(const Bytes& b, std::size_t o) { return b[o] | (b[o + 1] << 8); }
// Example: the bytes 50 4B 05 06 give 0x4B50 and 0x0605, joined as 0x06054B50, the signature
// searched for in zip_members.
std::uint32_t le32(const Bytes& b, std::size_t o) { return le16(b, o) | (std::uint32_t(le16(b, o + 2)) << 16); }

// Finds the end record, follows it to the central directory, and copies out each member's data
// still compressed. Nothing is decoded or checked against a checksum here.
std::vector<ZipMember> zip_members(const Bytes& z) {
    std::vector<ZipMember> out;
    // The end record alone takes 22 bytes. The empty result of a failed make_archive stops here
    // too and gives no members, so a test fails on its member count.
    if (z.size() < 22) return out;
    // This is the last place where the record fits. An archive comment would follow the record, so
    // the search moves towards the front until the signature matches.
    std::size_t eocd = z.size() - 22;
    while (eocd > 0 && le32(z, eocd) != 0x06054b50) --eocd;
    std::size_t p = le32(z, eocd + 16), n = le16(z, eocd + 10);
    for (std::size_t i = 0; i < n; ++i) {
        ZipMember m;
        m.method = le16(z, p + 10);
        // Sizes come from the central directory because a local header may hold zeros when the
        // sizes are written after the data.
        std::uint32_t csize = le32(z, p + 20);
        m.size = le32(z, p + 24);
        unsigned nl = le16(z, p + 28), el = le16(z, p + 30), cl = le16(z, p + 32);
        m.name.assign(z.begin() + static_cast<std::ptrdiff_t>(p + 46), z.begin() + static_cast<std::ptrdiff_t>(p + 46 + nl));
        std::size_t local = le32(z, p + 42);
        // The name and extra lengths are read again from the local header, as its extra field may
        // differ in length from the central one. With the name "text.txt" and no extra field, the
        // data starts at local + 30 + 8 = local + 38.
        std::size_t data = local + 30 + le16(z, local + 26) + le16(z, local + 28);
        m.data.assign(z.begin() + static_cast<std::ptrdiff_t>(data), z.begin() + static_cast<std::ptrdiff_t>(data + csize));
        out.push_back(std::move(m));
        // Central entries have a fixed part of 46 bytes and three variable fields, all of which
        // must be skipped to land on the next entry.
        p += 46 + nl + el + cl;
    }
    return out;
}

// ---------------------------------------------------------------- 7z folders (plain headers)

struct Coder {
    Bytes id;
    // One input and one output hold unless the coder's flag byte says that explicit counts follow.
    unsigned ins = 1, outs = 1;
    Bytes props;
};
// Stream indices run through all coders of the folder in order, so a coder's first index is the
// sum of the counts before it. With a BCJ2 coder (4 in, 1 out) followed by an LZMA coder, BCJ2
// owns inputs 0 to 3 and output 0, and LZMA owns input 4 and output 1.
struct Folder {
    std::vector<Coder> coders;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;  // (in index, out index)
    std::vector<std::uint64_t> packed;                           // in indices fed by pack streams
    std::vector<std::uint64_t> unpack_sizes;                     // per out stream
    // Position of this folder's first stream in the archive-wide pack lists: input `packed[p]` is
    // fed by pack stream `first_pack + p`.
    std::size_t first_pack = 0;
};
struct SevenZ {
    Bytes file;
    // The offsets are absolute positions in `file`, not relative to the end of the signature
    // header.
    std::vector<std::uint64_t> pack_offsets, pack_sizes;
    std::vector<Folder> folders;
};

// Reads header fields in sequence. It keeps only a reference, so the buffer must outlive the
// cursor and must not be reallocated meanwhile.
class Cursor {
public:
    explicit Cursor(const Bytes& b, std::size_t pos) : b_(b), p_(pos) {}
    // at() throws when the header runs out, so a short file ends the test with an exception
    // instead of a stray read.
    std::uint8_t byte() { return b_.at(p_++); }
    // Reads the variable-length integer of 7z. The leading one bits of the first byte count the
    // bytes that follow, lowest first, and its remaining bits become the top of the value. For 81
    // 2C, the first pass stores 0x2C and the second finds bit 0x40 clear, giving 0x2C | (1 << 8) =
    // 300.
    std::uint64_t number() {
        std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) return v | (std::uint64_t(first & (mask - 1)) << (8 * i));
            v |= std::uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        // Reached only when the first byte is 0xFF: all eight following bytes form the value.
        return v;
    }
    // The `n` bytes must lie inside the buffer, since iterator arithmetic does no checking of its
    // own.
    Bytes take(std::size_t n) {
        Bytes r(b_.begin() + static_cast<std::ptrdiff_t>(p_), b_.begin() + static_cast<std::ptrdiff_t>(p_ + n));
        p_ += n;
        return r;
    }
    void skip_digests(std::size_t n) {
        if (byte() == 0)
            for (std::size_t i = 0; i < n; ++i) byte();  // bit vector, loosely skipped below
        take(4 * n);
    }

private:
    const Bytes& b_;
    std::size_t p_;
};

// Reads just enough of a 7z header to locate the pack streams and describe the folders. The blocks
// must come in the expected order; an unexpected id gives nullopt. File names and other later
// parts are not read.
std::optional<SevenZ> parse_7z(Bytes file) {
    SevenZ a;
    a.file = std::move(file);
    // Bound after the move, so that the cursor reads the buffer which `a` now owns.
    const Bytes& f = a.file;
    std::uint64_t off = 0;
    // Builds the 8-byte little-endian header offset from byte 19 down to byte 12. It counts from
    // the end of the 32-byte signature header, hence the 32 added below.
    for (int i = 7; i >= 0; --i) off = (off << 8) | f.at(12 + i);
    Cursor c(f, 32 + off);
    // The ids stand for header, main streams info and pack info. A compressed header begins with a
    // different id and is refused, which is why the tests that use this parser create their
    // archives with -mhc=off. `||` evaluates left to right, so the bytes are consumed in order.
    if (c.byte() != 0x01 || c.byte() != 0x04 || c.byte() != 0x06) return std::nullopt;
    std::uint64_t pos = 32 + c.number();
    std::size_t num_pack = c.number();
    // Properties follow until a zero id. 0x09 introduces the sizes; any other id is handled as a
    // digest list.
    for (std::uint8_t t = c.byte(); t != 0; t = c.byte()) {
        if (t == 0x09)
            for (std::size_t i = 0; i < num_pack; ++i) {
                a.pack_offsets.push_back(pos);
                a.pack_sizes.push_back(c.number());
                // Pack streams lie back to back, so each offset is the sum of the sizes before it:
                // sizes 100 and 50 from position 32 give offsets 32 and 132.
                pos += a.pack_sizes.back();
            }
        else
            c.skip_digests(num_pack);
    }
    if (c.byte() != 0x07 || c.byte() != 0x0B) return std::nullopt;
    std::size_t nf = c.number();
    // A nonzero byte here would mean that the folder definitions are stored elsewhere, which this
    // parser does not follow.
    if (c.byte() != 0) return std::nullopt;
    std::size_t pack_index = 0;
    for (std::size_t k = 0; k < nf; ++k) {
        Folder fo;
        std::size_t nc = c.number();
        unsigned tin = 0, tout = 0;
        for (std::size_t i = 0; i < nc; ++i) {
            Coder co;
            std::uint8_t flag = c.byte();
            // The low four bits of the flag give the id length, 0x10 announces stream counts and
            // 0x20 announces properties. A flag of 0x23 thus means a 3-byte id, one input, one
            // output, and properties.
            co.id = c.take(flag & 0x0F);
            if (flag & 0x10) {
                co.ins = static_cast<unsigned>(c.number());
                co.outs = static_cast<unsigned>(c.number());
            }
            // The inner number() runs before take(), so the length is consumed first and the
            // property bytes are read after it.
            if (flag & 0x20) co.props = c.take(c.number());
            tin += co.ins;
            tout += co.outs;
            fo.coders.push_back(co);
        }
        // All outputs but one, the folder's final result, are bound to an input. Writing the test
        // as `i + 1 < tout` keeps it from wrapping when `tout` is 0.
        for (unsigned i = 0; i + 1 < tout; ++i) {
            std::uint64_t in = c.number(), out = c.number();
            fo.binds.emplace_back(in, out);
        }
        // Inputs without a bind are fed from pack streams. BCJ2 with three Copy coders has 4 + 3 =
        // 7 inputs and 4 outputs, so 3 binds and 4 pack streams.
        std::size_t np = tin - (tout - 1);
        // The index of a lone pack stream is not written in the header, so it is found as the one
        // input that has no bind. Reading a number here would put the cursor out of step.
        if (np == 1) {
            for (std::uint64_t i = 0; i < tin; ++i)
                if (std::none_of(fo.binds.begin(), fo.binds.end(), [&](auto& b) { return b.first == i; })) fo.packed.push_back(i);
        } else {
            for (std::size_t i = 0; i < np; ++i) fo.packed.push_back(c.number());
        }
        fo.first_pack = pack_index;
        pack_index += np;
        // Only sized here: the header lists the sizes after the last folder, so they are filled in
        // by the loop at the end.
        fo.unpack_sizes.resize(tout);
        a.folders.push_back(fo);
    }
    if (c.byte() != 0x0C) return std::nullopt;
    for (auto& fo : a.folders)
        for (auto& s : fo.unpack_sizes) s = c.number();
    return a;
}

// at() throws if the folder refers to a pack stream that the header did not list.
Bytes pack_stream(const SevenZ& a, std::size_t i) {
    auto b = a.file.begin() + static_cast<std::ptrdiff_t>(a.pack_offsets.at(i));
    return Bytes(b, b + static_cast<std::ptrdiff_t>(a.pack_sizes.at(i)));
}

// Decodes the raw LZMA or LZMA2 stream of a sub-coder with the xz tool.
std::optional<Bytes> xz_raw(const Coder& co, const Bytes& packed) {
    ScratchDir d;
    store(d / "in", packed);
    std::string filter;
    if (co.id == Bytes{0x21}) {
        // The dictionary size only limits how far back a match may reach, so a value larger than
        // the one used for packing still decodes the stream.
        filter = "--lzma2=dict=64MiB";
    } else if (co.id == Bytes{0x03, 0x01, 0x01} && co.props.size() == 5) {
        // One byte packs the three settings as (pb * 5 + lp) * 9 + lc. For 93: 93 % 9 = 3 is lc,
        // (93 / 9) % 5 = 0 is lp, and 93 / 45 = 2 is pb.
        unsigned v = co.props[0];
        filter = "--lzma1=lc=" + std::to_string(v % 9) + ",lp=" + std::to_string((v / 9) % 5) +
                 ",pb=" + std::to_string(v / 45) + ",dict=64MiB";
    } else {
        return std::nullopt;
    }
    // Raw LZMA streams in 7z carry no end mark, so xz reports a truncated stream after
    // writing everything; the caller cuts the output to the recorded size.
    test::run("xz -dc --format=raw " + filter + " < " + test::q(d / "in") + " > " + test::q(d / "out") + " 2>/dev/null");
    return load(d / "out");
}

// The data flowing into input `in` of a folder, for Copy, LZMA and LZMA2 producers.
std::optional<Bytes> folder_input(const SevenZ& a, const Folder& fo, std::uint64_t in) {
    for (std::size_t p = 0; p < fo.packed.size(); ++p)
        if (fo.packed[p] == in) return pack_stream(a, fo.first_pack + p);
    for (auto& [bin, bout] : fo.binds) {
        if (bin != in) continue;
        std::uint64_t out_base = 0, in_base = 0;
        for (auto& co : fo.coders) {
            // The bases grow coder by coder, so the first range that reaches past `bout` belongs
            // to its producer. With BCJ2 first and output 2 wanted, the loop passes BCJ2 and one
            // single-stream coder and stops with in_base = 4 + 1 = 5.
            if (bout < out_base + co.outs) {
                auto src = folder_input(a, fo, in_base);
                if (!src) return std::nullopt;
                if (co.id == Bytes{0x00}) return src;
                auto d = xz_raw(co, *src);
                // The minimum lets resize only shorten. If xz wrote too little, the data stays
                // short instead of being padded with zeros.
                if (d) d->resize(std::min<std::size_t>(d->size(), fo.unpack_sizes[bout]));
                return d;
            }
            out_base += co.outs;
            in_base += co.ins;
        }
    }
    return std::nullopt;
}

// Decodes folder 0 with its PPMd or BCJ2 coder; the other coders feed it.
io::IoResult<Bytes> decode_folder(const SevenZ& a, std::size_t chunk = 1 << 16) {
    const Folder& fo = a.folders.at(0);
    std::uint64_t in_base = 0, out_base = 0;
    for (auto& co : fo.coders) {
        // The size of the coder's first output. In 7z it must be passed to the decoder, which is
        // told by it where the output ends.
        std::uint64_t size = fo.unpack_sizes[out_base];
        if (co.id == Bytes{0x03, 0x04, 0x01}) {
            auto in = folder_input(a, fo, in_base);
            if (!in) return io::io_fail(IoError::msg("no input"));
            auto d = codec::ppmd7_decoder(reader_of(*in), co.props, size);
            // Bad PPMd properties show up here, before anything is read. The BCJ2 decoder below is
            // returned directly, so its errors come out of read_all.
            if (!d) return tl::unexpected(d.error());
            return read_all(**d, chunk);
        }
        if (co.id == Bytes{0x03, 0x03, 0x01, 0x1B}) {
            std::array<std::unique_ptr<io::Reader>, 4> ins;
            for (unsigned k = 0; k < 4; ++k) {
                auto in = folder_input(a, fo, in_base + k);
                if (!in) return io::io_fail(IoError::msg("no input"));
                // Input 0 arrives in pieces of at most 1000 bytes while the others may come whole,
                // so the decoder has to refill one stream without losing its place in the rest.
                ins[k] = reader_of(*in, k == 0 ? 1000 : SIZE_MAX);
            }
            auto d = codec::bcj2_decoder(std::move(ins), size);
            return read_all(*d, chunk);
        }
        in_base += co.ins;
        out_base += co.outs;
    }
    return io::io_fail(IoError::msg("no PPMd or BCJ2 coder"));
}

// Archives `file` with 7zz and the given switches; empty on failure.
Bytes make_archive(const ScratchDir& d, const std::string& name, const std::string& switches, const fs::path& file) {
    fs::path a = d / name;
    std::string cmd = "cd " + test::q(file.parent_path()) + " && 7zz a " + switches + " " + test::q(a) + " " +
                      test::q(file.filename()) + " >/dev/null 2>&1";
    if (test::run(cmd) != 0) return {};
    return load(a);
}

std::string describe(const IoError& e) { return e.text(); }

// ---------------------------------------------------------------- Deflate64

TEST(MethodsDeflate64, SevenZipWrittenMembersDecodeExactly) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    const auto& c = corpus();
    struct Case {
        std::string switches;
        fs::path file;
    } cases[] = {
        {"-mx=1", c.text}, {"-mx=9", c.text}, {"-mx=5", c.exe}, {"-mx=1", c.mixed}, {"-mx=9", c.mixed},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.switches + " " + k.file.filename().string());
        Bytes z = make_archive(d, "a.zip", "-tzip -mm=Deflate64 " + k.switches, k.file);
        fs::remove(d / "a.zip");
        ASSERT_FALSE(z.empty());
        auto members = zip_members(z);
        ASSERT_EQ(members.size(), 1u);
        // Method 9 is Deflate64 in ZIP. The check makes sure that 7zz used it, since another
        // method would leave the decoder untested.
        EXPECT_EQ(members[0].method, 9u);
        auto dec = codec::deflate64_decoder(reader_of(members[0].data));
        auto out = read_all(*dec);
        ASSERT_TRUE(out) << describe(out.error());
        // Comparing inside EXPECT_TRUE reports just the mismatch; EXPECT_EQ would also print parts
        // of both byte vectors.
        EXPECT_TRUE(*out == load(k.file));
    }
}

TEST(MethodsDeflate64, TinyReadsAndTrickledInputGiveTheSameBytes) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    Bytes z = make_archive(d, "a.zip", "-tzip -mm=Deflate64 -mx=9", corpus().exe);
    auto members = zip_members(z);
    ASSERT_EQ(members.size(), 1u);
    // Seven input bytes at a time and 4093 output bytes per read make the boundaries fall inside
    // codes and matches, so the decoder must carry its state from one call to the next.
    auto dec = codec::deflate64_decoder(reader_of(members[0].data, 7));
    auto out = read_all(*dec, 4093);
    ASSERT_TRUE(out) << describe(out.error());
    EXPECT_TRUE(*out == load(corpus().exe));
}

// ---------------------------------------------------------------- PPMd in ZIP (variant I)

TEST(MethodsPpmd8, SevenZipWrittenMembersDecodeExactly) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    const auto& c = corpus();
    struct Case {
        std::string switches;
        fs::path file;
    } cases[] = {
        // Orders 2..16, model sizes from 1 MB (the model restarts or is cut down many
        // times over the executable) to the largest; -mx=9 selects the cut-down method.
        {"-mo=2 -mmem=1m", c.text},   {"-mo=6", c.text},          {"-mo=16 -mmem=1m", c.exe},
        {"-mx=9 -mo=16 -mmem=1m", c.exe}, {"-mx=9 -mo=8 -mmem=2m", c.text}, {"-mo=4 -mmem=256m", c.exe},
        {"-mo=6", c.mixed},           {"-mo=3", c.small},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.switches + " " + k.file.filename().string());
        Bytes z = make_archive(d, "a.zip", "-tzip -mm=PPMd " + k.switches, k.file);
        fs::remove(d / "a.zip");
        ASSERT_FALSE(z.empty());
        auto members = zip_members(z);
        ASSERT_EQ(members.size(), 1u);
        // Method 98 is PPMd in ZIP, checked so that a switch 7zz did not honour cannot pass
        // unnoticed.
        EXPECT_EQ(members[0].method, 98u);
        Bytes want = load(k.file);
        // Once ending at the end mark, once at the size the header records.
        for (bool sized : {false, true}) {
            // Each pass needs a new decoder and reader, because decoding uses up the stream. The
            // two passes also read with different chunk sizes.
            auto dec = codec::ppmd8_decoder(reader_of(members[0].data),
                                            sized ? std::optional<std::uint64_t>(members[0].size) : std::nullopt);
            ASSERT_TRUE(dec) << describe(dec.error());
            auto out = read_all(**dec, sized ? 1 << 16 : 999);
            ASSERT_TRUE(out) << describe(out.error());
            EXPECT_TRUE(*out == want);
        }
    }
}

TEST(MethodsPpmd8, PropertiesAreCheckedBeforeTheModelIsBuilt) {
    struct Case {
        // The low four bits hold the order minus 1, the next eight the model size in MB minus 1,
        // and the top four the restoration method. 0x0FFF gives 15 + 1 = 16, 255 + 1 = 256 MB and
        // method 0; 0x1005 gives order 6, 1 MB and method 1.
        unsigned word;
        bool ok;
    } cases[] = {
        {0x0000, false},                  // order 1
        {0x0001, true},                   // order 2, 1 MB
        {0x0FFF, true},                   // order 16, 256 MB
        {0x1005, true},                   // cut-down restoration
        {0x2005, false},                  // freezing is refused
        {0xF005, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.word);
        // The word is stored low byte first, so 0x1005 becomes 05 10. Four bytes follow it so that
        // a valid word is not refused for lack of data.
        Bytes b = {std::uint8_t(k.word), std::uint8_t(k.word >> 8), 0, 0, 0, 0};
        EXPECT_EQ(codec::ppmd8_decoder(reader_of(b)).has_value(), k.ok);
    }
    EXPECT_FALSE(codec::ppmd8_decoder(reader_of({0x05})).has_value());  // truncated word
}

// ---------------------------------------------------------------- through the ZIP reader

// `list` and `extract` on ZIPs that 7zz writes with Deflate64 and PPMd give back every file.
TEST(MethodsZip, ExtractsDeflate64AndPpmdArchives) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const auto& c = corpus();
    ScratchDir d;
    std::vector<fs::path> files = {c.text, c.exe, c.mixed, c.small};
    std::string names;
    for (auto& f : files) names += " " + test::q(f.filename());
    for (const char* sw : {"-mm=Deflate64 -mx=9", "-mm=PPMd -mo=6", "-mm=PPMd -mx=9 -mo=16 -mmem=1m", "-mm=PPMd -mo=2 -mmem=1m"}) {
        SCOPED_TRACE(sw);
        fs::path a = d / "a.zip";
        // The previous round's archive has to go, or 7zz would update it and could keep members
        // packed with the old method.
        fs::remove(a);
        ASSERT_EQ(test::run("cd " + test::q(c.dir.path()) + " && 7zz a -tzip " + sw + " " + test::q(a) + names + " >/dev/null"), 0);
        auto l = list(a);
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(l->size(), files.size());
        fs::path out = d / "out";
        // Without this, files left by the previous round could satisfy the comparison below even
        // if nothing new was extracted.
        fs::remove_all(out);
        auto x = extract(a, out, ExtractOptions{});
        ASSERT_TRUE(x) << x.error();
        for (auto& f : files) EXPECT_TRUE(load(out / f.filename()) == load(f)) << f.filename();
    }
}

// A damaged member ends the extraction with an error, not a crash or a hang.
TEST(MethodsZip, DamagedMembersFailCleanly) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    const auto& c = corpus();
    ScratchDir d;
    for (const char* sw : {"-mm=Deflate64", "-mm=PPMd"}) {
        SCOPED_TRACE(sw);
        fs::path a = d / "a.zip";
        fs::remove(a);
        ASSERT_EQ(test::run("cd " + test::q(c.dir.path()) + " && 7zz a -tzip " + sw + " " + test::q(a) + " text.txt >/dev/null"), 0);
        Bytes z = load(a);
        auto m = zip_members(z);
        ASSERT_EQ(m.size(), 1u);
        // Overwrite the middle of the member's data.
        std::size_t at = static_cast<std::size_t>(std::search(z.begin(), z.end(), m[0].data.begin(), m[0].data.end()) - z.begin());
        // XOR with a nonzero value changes each of the 64 bytes. The headers stay intact, so the
        // archive still opens and the failure has to come from the member's data. The text is
        // large enough for the range to stay inside the member.
        for (std::size_t i = 0; i < 64; ++i) z[at + m[0].data.size() / 2 + i] ^= 0x5A;
        store(a, z);
        auto x = extract(a, d / "out", ExtractOptions{});
        EXPECT_FALSE(x);
    }
}

// ---------------------------------------------------------------- PPMd in 7z (variant H)

TEST(MethodsPpmd7, SevenZipWrittenArchivesDecodeExactly) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    const auto& c = corpus();
    struct Case {
        std::string method;
        fs::path file;
    } cases[] = {
        // 7zz writes orders up to 32; 1 MB models restart many times over the executable.
        {"PPMd:o=2:mem=1m", c.text},  {"PPMd:o=6:mem=16m", c.text}, {"PPMd:o=32:mem=1m", c.exe},
        {"PPMd:o=16:mem=2m", c.exe}, {"PPMd:o=8:mem=192m", c.exe}, {"PPMd:o=6:mem=16m", c.noise},
        {"PPMd:o=4:mem=1m", c.small},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.file.filename().string());
        // -mhc=off leaves the header readable for parse_7z, and -mf=off keeps 7zz from putting a
        // filter in front of PPMd, whose output would then not equal the file.
        Bytes a = make_archive(d, "a.7z", "-t7z -m0=" + k.method + " -mf=off -ms=off -mhc=off", k.file);
        fs::remove(d / "a.7z");
        ASSERT_FALSE(a.empty());
        auto z = parse_7z(a);
        ASSERT_TRUE(z);
        auto out = decode_folder(*z, 777);
        ASSERT_TRUE(out) << describe(out.error());
        EXPECT_TRUE(*out == load(k.file));
    }
}

TEST(MethodsPpmd7, PropertiesAreCheckedBeforeTheModelIsBuilt) {
    struct Case {
        // The first byte is the order, the other four the model size with the low byte first. {6,
        // 0, 4, 0, 0} is 0x400 = 1024 bytes, and {6, 1, 0, 0, 0x80} is 0x80000001, one byte more
        // than 2 GiB.
        Bytes props;
        bool ok;
    } cases[] = {
        {{6, 0, 0, 0, 1}, true},               // 16 MiB
        {{1, 0, 0, 0, 1}, false},              // order 1
        {{65, 0, 0, 0, 1}, false},             // order 65
        {{6, 0, 4, 0, 0}, false},              // 1 KiB model
        {{6, 0, 0, 0, 0x80}, true},            // exactly 2 GiB
        {{6, 1, 0, 0, 0x80}, false},           // just over 2 GiB
        {{6, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // 4 GiB
        {{6, 0, 0, 0}, false},                 // short
    };
    for (auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.props));
        // The reader is empty, so the accepted cases also require that creating the decoder does
        // not fail on missing input; that may only surface on a read.
        EXPECT_EQ(codec::ppmd7_decoder(reader_of({}), k.props, 10).has_value(), k.ok);
    }
}

// ---------------------------------------------------------------- BCJ2

TEST(MethodsBcj2, SevenZipWrittenArchivesDecodeExactly) {
    if (!have_7zz() || !test::have_tool("xz")) GTEST_SKIP() << "7zz or xz is not installed";
    ScratchDir d;
    // With Copy coders the BCJ2 inputs are stored as they are, which tests the decoder without
    // help from xz. The other two layouts need folder_input to undo the compression of the inputs
    // first.
    const char* switches[] = {
        "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0:1 -mb0s1:2 -mb0s2:3",
        "-m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 -mb0:1 -mb0s1:2 -mb0s2:3",
        "-mf=BCJ2",
    };
    for (auto& s : switches) {
        SCOPED_TRACE(s);
        Bytes a = make_archive(d, "a.7z", std::string("-t7z ") + s + " -ms=off -mhc=off", corpus().exe);
        fs::remove(d / "a.7z");
        ASSERT_FALSE(a.empty());
        auto z = parse_7z(a);
        ASSERT_TRUE(z);
        auto out = decode_folder(*z, 5000);
        ASSERT_TRUE(out) << describe(out.error());
        EXPECT_TRUE(*out == load(corpus().exe));
    }
}

TEST(MethodsBcj2, ShortStreamsAreErrors) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    Bytes a = make_archive(d, "a.7z", "-t7z -m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0:1 -mb0s1:2 -mb0s2:3 -ms=off -mhc=off",
                           corpus().exe);
    auto z = parse_7z(a);
    ASSERT_TRUE(z);
    const Folder& fo = z->folders[0];
    std::uint64_t in_base = 0, out_index = 0;
    // Adds up the streams of the coders before BCJ2, since its position in the folder is not
    // fixed. The totals are its first input and its output index.
    for (auto& co : fo.coders) {
        if (co.id == Bytes{0x03, 0x03, 0x01, 0x1B}) break;
        in_base += co.ins;
        out_index += co.outs;
    }
    std::uint64_t size = fo.unpack_sizes.at(out_index);
    for (unsigned cut = 0; cut < 4; ++cut) {
        SCOPED_TRACE(cut);
        std::array<std::unique_ptr<io::Reader>, 4> ins;
        for (unsigned k = 0; k < 4; ++k) {
            auto in = folder_input(*z, fo, in_base + k);
            ASSERT_TRUE(in);
            // One stream at a time is halved while the requested size stays the same, so each of
            // the four must be noticed when it runs dry.
            if (k == cut) in->resize(in->size() / 2);
            ins[k] = reader_of(*in);
        }
        auto dec = codec::bcj2_decoder(std::move(ins), size);
        auto out = read_all(*dec);
        EXPECT_FALSE(out.has_value());
    }
    // A missing stream is an error too.
    std::array<std::unique_ptr<io::Reader>, 4> ins;
    // The other three entries stay null, and the decoder has to answer that with an error instead
    // of dereferencing them.
    ins[0] = reader_of({1, 2, 3});
    EXPECT_FALSE(read_all(*codec::bcj2_decoder(std::move(ins), 3)).has_value());
}

// ---------------------------------------------------------------- third-party archives

// Extracts `archive` with 7zz into `dir` and returns the bytes of `member`.
std::optional<Bytes> reference_bytes(const fs::path& archive, const ScratchDir& dir, const std::string& member) {
    // -y answers prompts, so a repeated extraction into the same folder overwrites its files
    // instead of waiting for input.
    if (test::run("7zz x -y -o" + test::q(dir.path()) + " " + test::q(archive) + " >/dev/null 2>&1") != 0) return std::nullopt;
    return load(dir / member);
}

TEST(MethodsThirdParty, ZipxPpmdMemberDecodes) {
    auto tp = test::thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "third-party fixtures are absent";
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    auto members = zip_members(load(tp / "test_read_format_zip_ppmd8.zipx"));
    ASSERT_FALSE(members.empty());
    ScratchDir d;
    for (auto& m : members) {
        if (m.method != 98) continue;
        SCOPED_TRACE(m.name);
        auto want = reference_bytes(tp / "test_read_format_zip_ppmd8.zipx", d, m.name);
        ASSERT_TRUE(want);
        auto dec = codec::ppmd8_decoder(reader_of(m.data), m.size);
        ASSERT_TRUE(dec) << describe(dec.error());
        auto out = read_all(**dec);
        ASSERT_TRUE(out) << describe(out.error());
        EXPECT_TRUE(*out == *want);
    }
}

TEST(MethodsThirdParty, SevenZipPpmdAndBcj2ArchivesDecode) {
    auto tp = test::thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "third-party fixtures are absent";
    if (!have_7zz() || !test::have_tool("xz")) GTEST_SKIP() << "7zz or xz is not installed";
    struct Case {
        const char* file;
        const char* member;
    } cases[] = {
        {"test_read_format_7zip_ppmd.7z", "ppmd_test.txt"},
        {"test_read_format_7zip_bcj2_copy_1.7z", "x86exe"},
        {"test_read_format_7zip_bcj2_lzma2_1.7z", "x86exe"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.file);
        // A new folder for each case, because two of the archives hold a member of the same name
        // and an old copy could stand in for a failed extraction.
        ScratchDir d;
        auto want = reference_bytes(tp / k.file, d, k.member);
        ASSERT_TRUE(want);
        auto z = parse_7z(load(tp / k.file));
        ASSERT_TRUE(z);
        auto out = decode_folder(*z);
        ASSERT_TRUE(out) << describe(out.error());
        EXPECT_TRUE(*out == *want);
    }
}

// ---------------------------------------------------------------- damaged data

// Every decoder ends damaged input with an error or with some output, never a crash or
// a hang; truncation is always an error.
TEST(MethodsDamaged, TruncatedAndCorruptedStreamsEndInErrors) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    const auto& c = corpus();
    auto z64 = zip_members(make_archive(d, "d64.zip", "-tzip -mm=Deflate64 -mx=9", c.text));
    auto z98 = zip_members(make_archive(d, "p8.zip", "-tzip -mm=PPMd -mo=6", c.text));
    auto s7 = parse_7z(make_archive(d, "p7.7z", "-t7z -m0=PPMd:o=6:mem=16m -mf=off -ms=off -mhc=off", c.text));
    ASSERT_EQ(z64.size(), 1u);
    ASSERT_EQ(z98.size(), 1u);
    ASSERT_TRUE(s7);
    Bytes p7 = pack_stream(*s7, 0);
    const Coder& co = s7->folders[0].coders[0];
    const std::uint64_t size = s7->folders[0].unpack_sizes[0];

    // Deflate64 gets no size and stops where its own stream says so; the two PPMd runs below are
    // given the recorded one.
    auto run_d64 = [&](Bytes b) { return read_all(*codec::deflate64_decoder(reader_of(std::move(b)))); };
    auto run_p8 = [&](Bytes b) -> io::IoResult<Bytes> {
        auto dec = codec::ppmd8_decoder(reader_of(std::move(b)), z98[0].size);
        if (!dec) return tl::unexpected(dec.error());
        return read_all(**dec);
    };
    auto run_p7 = [&](Bytes b) -> io::IoResult<Bytes> {
        auto dec = codec::ppmd7_decoder(reader_of(std::move(b)), co.props, size);
        if (!dec) return tl::unexpected(dec.error());
        return read_all(**dec);
    };

    // Truncation: the output cannot be complete.
    for (double frac : {0.0, 0.1, 0.5, 0.9}) {
        SCOPED_TRACE(frac);
        Bytes a = z64[0].data, b = z98[0].data, e = p7;
        a.resize(static_cast<std::size_t>(a.size() * frac));
        // At least two bytes remain so that the property word survives, and the failure comes from
        // decoding rather than from creating the decoder. The 7z variant keeps its properties in
        // the header, so its stream may shrink to nothing.
        b.resize(std::max<std::size_t>(2, static_cast<std::size_t>(b.size() * frac)));
        e.resize(static_cast<std::size_t>(e.size() * frac));
        EXPECT_FALSE(run_d64(a).has_value());
        EXPECT_FALSE(run_p8(b).has_value());
        EXPECT_FALSE(run_p7(e).has_value());
    }
    // Flipped bytes: either an error or output of the recorded size that differs.
    std::mt19937 rng(3);
    Bytes want = load(c.text);
    for (int i = 0; i < 20; ++i) {
        Bytes a = z64[0].data, b = z98[0].data, e = p7;
        // The mask is 1 to 255, never 0, so the chosen byte really changes.
        a[rng() % a.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        // Starting at index 2 spares the property word, so the damage lands in the coded data and
        // not in the order or model size.
        b[2 + rng() % (b.size() - 2)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        e[rng() % e.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        auto ra = run_d64(a);
        if (ra) {
            // A damaged stream may end early or run on, and there is no recorded size to hold it
            // to. The bound of 1 MiB above the original only catches runaway output.
            EXPECT_LE(ra->size(), want.size() + (1u << 20));
        }
        auto rb = run_p8(b);
        if (rb) {
            // Wrong bytes are acceptable, as nothing compares a checksum at this level, but a
            // successful run must deliver the exact size.
            EXPECT_EQ(rb->size(), want.size());
        }
        auto re = run_p7(e);
        if (re) {
            EXPECT_EQ(re->size(), want.size());
        }
    }
}

}  // namespace

// The 7z reader hands PPMd and BCJ2 folders to these decoders: what 7zz writes with them,
// and the fixtures that use them, extract through the library exactly as 7zz extracts them.
TEST(MethodsSevenZip, ExtractThroughTheLibraryLikeThePeer) {
    if (!test::have_tool("7zz")) GTEST_SKIP() << "7zz is needed";
    ScratchDir d;
    std::string text;
    // 7919 and 1000 share no factor, so the numbers take all 1000 values before they repeat: 0,
    // 919, 838 and so on. The largest product, 19999 * 7919, fits in an int.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
    test::write_file(d / "src/text.txt", text);
    // copy_file does not create folders, so `src` has to exist by the time this runs.
    fs::copy_file("/bin/ls", d / "src/ls");
    std::vector<fs::path> archives;
    // Header compression and solid mode stay at the 7zz defaults here, unlike in the tests built
    // on parse_7z, so the library's own reader has to cope with them.
    const char* switches[] = {"-m0=PPMd:o=6:mem=16m -mf=off", "-m0=PPMd:o=32:mem=1m -mf=off",
                              "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s1:1 -mb0s2:2 -mb0s3:3"};
    int n = 0;
    for (const char* sw : switches) {
        fs::path a = d / ("a" + std::to_string(n++) + ".7z");
        ASSERT_EQ(test::run("cd " + test::q(d / "src") + " && 7zz a -t7z " + sw + " " + test::q(a) + " . >/dev/null"), 0)
            << sw;
        archives.push_back(a);
    }
    // The fixtures are optional: without them the test still covers the archives made above.
    if (auto tp = test::thirdparty_dir(); !tp.empty())
        for (const char* f : {"test_read_format_7zip_ppmd.7z", "test_read_format_7zip_bcj2_copy_1.7z",
                              "test_read_format_7zip_bcj2_lzma2_1.7z"})
            archives.push_back(tp / f);
    for (const auto& a : archives) {
        SCOPED_TRACE(a.string());
        // Named after the archive, so each pair of folders starts empty and no file from another
        // round can affect the comparison.
        fs::path ours = d / ("ours-" + a.stem().string()), peer = d / ("peer-" + a.stem().string());
        auto r = extract(a, ours, ExtractOptions{});
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(test::run("7zz x -y -o" + test::q(peer) + " " + test::q(a) + " >/dev/null"), 0);
        // diff -r returns 0 only when both trees match, so a missing or extra file fails the test
        // as well as a changed one.
        EXPECT_EQ(test::run("diff -r " + test::q(ours) + " " + test::q(peer)), 0);
    }
}

}  // namespace kestravon
