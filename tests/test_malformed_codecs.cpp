// Damaged gzip, xz, bzip2 and Zstandard streams, alone and around TAR archives, through the
// library's operations. The peers make the valid streams; each case damages one and pins
// the outcome: the kind of error, or success with the exact tree.
#include <functional>

#include <gtest/gtest.h>

#include "malformed_harness.hpp"
#include "sevenz_builder.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::test::malformed;

namespace {

struct Codec {
    std::string id;       // in case names
    std::string ext;      // file suffix
    std::string command;  // compresses stdin to stdout
    std::size_t magic;    // bytes of the signature
    // Damage to the header's flags, and to a checksum, in a stream of at least 64 bytes.
    std::function<void(std::string&)> bad_flags, bad_checksum;
};

const std::vector<Codec>& codecs() {
    static const std::vector<Codec> all = {
        {"Gzip", "gz", "gzip -c -n", 2,
         [](std::string& b) { b[3] = static_cast<char>(b[3] | 0xE0); },  // reserved flag bits
         [](std::string& b) { b[b.size() - 8] ^= 0x01; }},               // the CRC-32 of the data
        {"Xz", "xz", "xz -c", 6,
         [](std::string& b) { b[6] = 0x01; },                                   // reserved stream flags
         [](std::string& b) { b[8] ^= 0x01; }},                                 // the stream header's CRC-32
        {"Bzip2", "bz2", "bzip2 -c", 3,
         [](std::string& b) { b[3] = '0'; },       // block size digit 0
         [](std::string& b) { b[10] ^= 0x01; }},   // the first block's CRC
        {"Zstd", "zst", "zstd -q -c --check", 4,
         [](std::string& b) { b[4] = static_cast<char>(b[4] | 0x08); },  // reserved frame header bit
         [](std::string& b) { b[b.size() - 1] ^= 0x01; }},               // the content checksum
    };
    return all;
}

// Text that compresses but not to nothing, spanning many codec buffers.
std::string sample(std::size_t size, unsigned seed) {
    std::string s;
    s.reserve(size);
    std::uint32_t x = seed * 2654435761u + 7;
    const char* words[] = {"archive ", "member ", "stream ", "block ", "\n", "0123 ", "zz ", "codec "};
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 5 == 0) s += static_cast<char>(x >> 24);
        else s += words[(x >> 16) % 8];
    }
    s.resize(size);
    return s;
}

std::string compress(const std::string& data, const std::string& command) {
    ScratchDir d;
    write_file(d / "in", data);
    if (run(command + " < " + q(d / "in") + " > " + q(d / "out")) != 0) return {};
    return read_file(d / "out");
}

std::string compressed_zeros(std::uint64_t n, const std::string& command) {
    ScratchDir d;
    if (run("head -c " + std::to_string(n) + " /dev/zero | " + command + " > " + q(d / "out")) != 0) return {};
    return read_file(d / "out");
}

// A ustar header for a regular file of `size` bytes, with its checksum.
std::string ustar_header(const std::string& name, std::uint64_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    char digits[12];
    std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
    h.replace(124, 11, digits);
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    h.replace(148, 7, std::string(chk, 6) + '\0');
    return h;
}

// A TAR archive with exactly these members (ustar headers, no extensions).
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out;
    for (const auto& [name, data] : members)
        out += ustar_header(name, data.size()) + data + std::string((512 - data.size() % 512) % 512, '\0');
    return out + std::string(1024, '\0');
}

// The tar stream with `n` zero bytes in one member, compressed without holding it.
std::string compressed_zero_tar(std::uint64_t n, const std::string& command) {
    ScratchDir d;
    write_file(d / "head", ustar_header("zeros.bin", n));
    write_file(d / "tail", std::string((512 - n % 512) % 512 + 1024, '\0'));
    std::string cmd = "( cat " + q(d / "head") + "; head -c " + std::to_string(n) + " /dev/zero; cat " + q(d / "tail") +
                      " ) | " + command + " > " + q(d / "out");
    if (run(cmd) != 0) return {};
    return read_file(d / "out");
}

constexpr std::uint64_t kBombSize = 128u << 20;
constexpr std::uint64_t kMemoryBound = 48u << 20;

const std::string kText = sample(200000, 1);
const std::string kOther = sample(30000, 2);
const std::string kFirstData = "first member\n";

using Make = std::function<std::string()>;

// What `make` gives, damaged by `harm`.
Make damaged(Make make, std::function<void(std::string&)> harm) {
    return [make = std::move(make), harm = std::move(harm)] {
        std::string b = make();
        harm(b);
        return b;
    };
}

// Ways of damaging a stream.
void cut_to_half(std::string& b) { b.resize(b.size() / 2); }
void cut_last_byte(std::string& b) { b.resize(b.size() - 1); }
// Eight bytes from the middle on, inverted in a pattern.
void corrupt_middle(std::string& b) {
    for (std::size_t i = b.size() / 2; i < b.size() / 2 + 8; ++i) b[i] = static_cast<char>(b[i] ^ 0xA5);
}
// One bit a third of the way in.
void flip_a_third_in(std::string& b) { b[b.size() / 3] = static_cast<char>(b[b.size() / 3] ^ 0x10); }

struct FileCase {
    std::string name;
    std::function<std::string()> make;
    Op op;
    Want want;
    std::string file_name;
    Setup setup = {};
    std::function<Tree()> tree = nullptr;  // the expected tree, when it is costly to work out
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::vector<FileCase> cases() {
    using K = ErrorKind;
    std::vector<FileCase> v;
    for (const Codec& c : codecs()) {
        const std::string single = "data.txt." + c.ext;
        const std::string tarball = "case.tar." + c.ext;
        const Tree text = files({{"data.txt", kText}});
        Make stream = [c] { return compress(kText, c.command); };
        // first.txt, then a large member, so that damage in the middle hits the second one.
        Make tar = [c] { return compress(tar_of({{"first.txt", kFirstData}, {"big.txt", kText}}), c.command); };
        const Tree first = files({{"first.txt", kFirstData}});
        const Tree both = files({{"first.txt", kFirstData}, {"big.txt", kText}});
        Setup bounded;
        bounded.memory_bound = kMemoryBound;
        const std::string id = c.id;

        // A single compressed stream.
        v.push_back({id + "Intact", stream, Op::Extract, ok(text), single});
        v.push_back({id + "TruncatedToHalf", damaged(stream, cut_to_half), Op::Extract, err(K::Io), single});
        v.push_back({id + "TruncatedByOneByte", damaged(stream, cut_last_byte), Op::Extract, err(K::Io), single});
        v.push_back({id + "TruncatedAfterTheSignature", [=] { return stream().substr(0, c.magic + 1); }, Op::Extract,
                     err(K::Io), single});
        v.push_back({id + "OnlyTheSignature", [=] { return stream().substr(0, c.magic); }, Op::Test, err(K::Io),
                     single});
        v.push_back({id + "BadMagic", damaged(stream, [](std::string& b) { b[0] = static_cast<char>(b[0] ^ 0x40); }),
                     Op::Extract, err(K::Io), single});
        v.push_back({id + "BadFlags", damaged(stream, c.bad_flags), Op::Extract, err(K::Io), single});
        v.push_back({id + "BadChecksum", damaged(stream, c.bad_checksum), Op::Extract, err(K::Io), single});
        v.push_back({id + "CorruptMiddle", damaged(stream, corrupt_middle), Op::Extract, err(K::Io), single});
        v.push_back({id + "CorruptMiddleTested", damaged(stream, flip_a_third_in), Op::Test, err(K::Io), single});
        // Listing a single stream does not decode it; the page shows the one file.
        v.push_back({id + "CorruptMiddleListed", damaged(stream, flip_a_third_in), Op::Preview,
                     ok(files({{"data.txt", ""}})), single});
        v.push_back({id + "TrailingGarbage", [=] { return stream() + "this is not a compressed stream"; }, Op::Extract,
                     err(K::Io), single});
        v.push_back({id + "TrailingZeros", [=] { return stream() + std::string(4096, '\0'); }, Op::Extract,
                     c.ext == "xz" ? ok(text) : err(K::Io), single});
        v.push_back({id + "Concatenated", [=] { return stream() + compress(kOther, c.command); }, Op::Extract,
                     ok(files({{"data.txt", kText + kOther}})), single});
        // An empty file holds no frame: Zstandard reads it as an empty stream.
        v.push_back({id + "EmptyFile", [] { return std::string(); }, Op::Extract,
                     c.ext == "zst" ? ok(files({{"data.txt", ""}})) : err(K::Io), single});
        v.push_back({id + "Bomb", [=] { return compressed_zeros(kBombSize, c.command); }, Op::Extract, ok(), single,
                     bounded, [] { return Tree{{"data.txt", zeros_digest(kBombSize)}}; }});

        // A compressed TAR archive.
        v.push_back({id + "TarIntact", tar, Op::Extract, ok(both), tarball});
        // Block codecs (bzip2, Zstandard here) give nothing of a half block: the file then no
        // longer shows a TAR archive inside and counts as a single stream.
        const bool whole_blocks = c.ext == "bz2" || c.ext == "zst";
        v.push_back({id + "TarTruncated", damaged(tar, cut_to_half), Op::Extract,
                     err(K::Io, whole_blocks ? Tree{} : first), tarball});
        v.push_back({id + "TarTruncatedListed", damaged(tar, cut_to_half), Op::List,
                     whole_blocks ? ok(files({{"case.tar", ""}})) : err(K::Io), tarball});
        // The members are whole; the stream's end is missing.
        v.push_back({id + "TarTruncatedByOneByte", damaged(tar, cut_last_byte), Op::Extract, err(K::Io, both), tarball});
        // Damage in the middle: gzip's CRC covers the stream and is checked at its end, after
        // the member; the others find it before the member is whole.
        Tree corrupt_left = first;
        if (c.ext == "gz") corrupt_left["big.txt"] = "*";
        if (whole_blocks) corrupt_left.clear();
        v.push_back({id + "TarCorruptMiddle", damaged(tar, corrupt_middle), Op::Extract, err(K::Io, corrupt_left),
                     tarball});
        v.push_back({id + "TarBadChecksum", damaged(tar, c.bad_checksum), Op::Test, err(K::Io), tarball});
        v.push_back({id + "TarConcatenated",
                     [=] { return tar() + compress(tar_of({{"second.txt", kOther}}), c.command); }, Op::Extract,
                     ok(both), tarball});
        // Once the archive's end blocks are read, what follows the compressed member they are
        // in is not part of the archive: junk, zeros, a damaged member, for every operation.
        // (A single stream keeps refusing it, above.)
        const std::pair<const char*, Make> trailers[] = {
            {"Garbage", [=] { return tar() + "this is not a compressed stream"; }},
            {"Zeros", [=] { return tar() + std::string(5000, '\0'); }},
            {"DamagedMember", [=] { return tar() + compress(kOther, c.command).substr(0, 20); }},
        };
        for (const auto& [what, make] : trailers) {
            v.push_back({id + "TarTrailing" + what, make, Op::Extract, ok(both), tarball});
            v.push_back({id + "TarTrailing" + what + "Tested", make, Op::Test, ok(both), tarball});
            v.push_back({id + "TarTrailing" + what + "Listed", make, Op::List,
                         ok(Tree{{"first.txt", std::to_string(kFirstData.size()) + " bytes"},
                                 {"big.txt", std::to_string(kText.size()) + " bytes"}}),
                         tarball});
        }
        v.push_back({id + "TarBomb", [=] { return compressed_zero_tar(kBombSize, c.command); }, Op::Extract, ok(),
                     tarball, bounded, [] { return Tree{{"zeros.bin", zeros_digest(kBombSize)}}; }});
    }
    return v;
}

class MalformedCodec : public ::testing::TestWithParam<FileCase> {};

}  // namespace

TEST_P(MalformedCodec, Case) {
    const FileCase& c = GetParam();
    SCOPED_TRACE(c.name);
    for (const char* tool : {"gzip", "xz", "bzip2", "zstd"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    std::string bytes = c.make();
    if (c.name.find("EmptyFile") == std::string::npos) { ASSERT_FALSE(bytes.empty()) << "the peer made nothing"; }
    check_bytes(c.file_name, bytes, c.op, c.want, c.setup, c.tree);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedCodec, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// Every length of a small compressed TAR archive: an error or exactly the right members.
TEST(MalformedCodecTruncation, EveryLengthOfACompressedTar) {
    std::string t = tar_of({{"a.txt", "alpha alpha alpha\n"}, {"b.txt", sample(3000, 3)}});
    for (const Codec& c : codecs()) {
        SCOPED_TRACE(c.id);
        if (!have_tool(c.command.substr(0, c.command.find(' ')))) continue;
        std::string b = compress(t, c.command);
        ASSERT_FALSE(b.empty());
        check_every_truncation(b, "cut.tar." + c.ext, files({{"a.txt", "alpha alpha alpha\n"}, {"b.txt", sample(3000, 3)}}));
    }
}

// ---------------------------------------------------------------- dictionaries the data cannot need

namespace {

// An LZMA-alone header: properties 0x5D, the dictionary and the size it states.
std::string alone_header(std::uint32_t dict, std::uint64_t size) {
    std::string h(1, '\x5D');
    for (int i = 0; i < 4; ++i) h += static_cast<char>(dict >> (8 * i));
    for (int i = 0; i < 8; ++i) h += static_cast<char>(size >> (8 * i));
    return h;
}

// Runs `body` in a child whose address space is capped at `cap` bytes; its exit status.
int capped_child(std::uint64_t cap, const std::function<int()>& body) {
    ::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        struct rlimit lim{cap, cap};
        ::setrlimit(RLIMIT_AS, &lim);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A stated size bounds the dictionary: a header that claims 4 GiB for a few bytes of output
// decodes (or fails as damaged data) within a 1 GiB address space, never "out of memory".
TEST(MalformedCodecDictionary, StatedSizeBoundsTheDictionary) {
    if (under_asan()) GTEST_SKIP() << "the address-space cap does not fit the sanitizer's shadow memory";
    ScratchDir d;
    const std::string data = sample(3000, 5);
    // The peer's stream states no size; the same stream stating its size and a 4 GiB dictionary.
    std::string peer = compress(data, "xz --format=lzma -c");
    ASSERT_GT(peer.size(), 13u);
    write_file(d / "sized.xz", alone_header(0xFFFFFFFFu, data.size()) + peer.substr(13));
    write_file(d / "x.tar.xz", alone_header(0xFFFFFFFFu, 0) + std::string(2, '\0'));  // 15 bytes
    const int status = capped_child(std::uint64_t(1) << 30, [&] {
        auto listed = list(d / "x.tar.xz");
        if (!listed && listed.error().display().find("memory") != std::string::npos) return 1;
        auto dest = d / "out";
        auto done = extract(d / "sized.xz", dest, ExtractOptions{});
        if (!done) return 2;
        return read_file(dest / "sized") == data ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "1: out of memory for the 15-byte stream, 2: the sized stream failed, 3: wrong output";
}

// Without a stated size, a dictionary above the largest an encoder writes (1.5 GiB) is refused
// as damaged stream data before anything is reserved.
TEST(MalformedCodecDictionary, UnstatedSizeWithAnOversizedDictionaryIsRefused) {
    ScratchDir d;
    const std::string peer = compress(sample(500, 6), "xz --format=lzma -c");
    struct Case {
        std::uint32_t dict;
        bool refused;
    };
    for (const Case c : {Case{0xFFFFFFFFu, true}, Case{3u << 30, true}, Case{16u << 20, false}}) {
        SCOPED_TRACE(c.dict);
        write_file(d / "a.xz", alone_header(c.dict, UINT64_MAX) + peer.substr(13));
        auto r = extract(d / "a.xz", d / ("out" + std::to_string(c.dict)), ExtractOptions{});
        if (!c.refused) {
            EXPECT_TRUE(r.has_value()) << r.error();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().display(), "io: LZMA dictionary of " + std::to_string(c.dict) +
                                           " bytes exceeds the limit of 1610612736");
    }
}

// ---------------------------------------------------------------- PPMd models the data cannot fill

namespace {

// The address space the process has mapped now, in bytes.
std::uint64_t mapped_now() {
    std::string status = read_file("/proc/self/status");
    auto at = status.find("VmSize:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// The 7z archive (header not compressed) with its PPMd model size stated as `mem`.
std::string with_ppmd7_memory(std::string a, std::uint32_t mem) {
    std::string h = header_of(a);
    auto at = h.find(std::string("\x03\x04\x01\x05", 4));
    if (at == std::string::npos) return {};
    h.replace(at + 5, 4, le(mem, 4));
    return with_header(a, h);
}

// The ZIP archive with the PPMd model size of its first member stated as 256 MiB.
std::string with_ppmd8_memory_256m(std::string z) {
    const std::size_t data = 30 + get_le(z, 26, 2) + get_le(z, 28, 2);
    unsigned word = static_cast<unsigned>(get_le(z, data, 2));
    word = (word & ~0xFF0u) | (0xFFu << 4);
    z.replace(data, 2, le(word, 2));
    return z;
}

}  // namespace

// A model size larger than a member's output can fill is not reserved: a 300-byte member whose
// 7z coder states a 2 GiB model, and one whose ZIP method states 256 MiB, decode to the peer's
// input with little address space to spare.
TEST(MalformedCodecDictionary, PpmdModelIsSizedByTheOutput) {
    if (under_asan()) GTEST_SKIP() << "the address-space cap does not fit the sanitizer's shadow memory";
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir d;
    const std::string data = sample(300, 9);
    write_file(d / "m.txt", data);
    ASSERT_EQ(run("cd " + q(d.path()) + " && 7zz a -bd -mhc=off -m0=PPMd:o=8:mem=1m p.7z m.txt >/dev/null && "
                  "7zz a -bd -tzip -mm=PPMd -mo=8 -mmem=1m p.zip m.txt >/dev/null"),
              0);
    struct Case {
        const char* name;
        std::string archive;
    };
    const Case cases[] = {
        {"h.7z", with_ppmd7_memory(read_file(d / "p.7z"), 1u << 31)},
        {"i.zip", with_ppmd8_memory_256m(read_file(d / "p.zip"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.archive.empty());
        write_file(d / c.name, c.archive);
        const int status = capped_child(mapped_now() + (std::uint64_t(160) << 20), [&] {
            auto dest = d / (std::string("out-") + c.name);
            auto done = extract(d / c.name, dest, ExtractOptions{});
            if (!done) return done.error().display().find("memory") != std::string::npos ? 1 : 2;
            return read_file(dest / "m.txt") == data ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << "1: out of memory, 2: another failure, 3: wrong output";
    }
}

// An xz block whose dictionary is above the largest an encoder writes is refused as damaged
// stream data, not reserved.
TEST(MalformedCodecDictionary, XzBlockWithAnOversizedDictionaryIsRefused) {
    ScratchDir d;
    const std::string data = sample(500, 7);
    std::string xz = compress(data, "xz -T1 -c");
    ASSERT_GT(xz.size(), 24u);
    // The first block header follows the 12-byte stream header: its size, flags, the sizes the
    // flags announce, then the LZMA2 filter (id 0x21, one property byte), padding and a CRC-32.
    const std::size_t block = 12, size = (static_cast<std::uint8_t>(xz[block]) + 1u) * 4;
    const auto flags = static_cast<std::uint8_t>(xz[block + 1]);
    std::size_t at = block + 2;
    for (int field : {0x40, 0x80})
        if (flags & field)
            while (static_cast<std::uint8_t>(xz[at++]) & 0x80) {}
    ASSERT_EQ(xz.substr(at, 2), std::string("\x21\x01", 2));
    for (const int prop : {40, 38, 16}) {
        SCOPED_TRACE(prop);
        std::string bad = xz;
        bad[at + 2] = static_cast<char>(prop);  // 4 GiB - 1, 2 GiB, 1 MiB
        bad.replace(block + size - 4, 4, le(crc32_of(std::string_view(bad).substr(block, size - 4)), 4));
        write_file(d / "a.xz", bad);
        auto r = extract(d / "a.xz", d / ("out" + std::to_string(prop)), ExtractOptions{});
        if (prop == 16) {
            EXPECT_TRUE(r.has_value()) << r.error();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
        EXPECT_EQ(r.error().display(), "io: xz dictionary exceeds the limit of 1610612736 bytes");
    }
}
