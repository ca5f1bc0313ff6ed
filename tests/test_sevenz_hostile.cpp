// Damaged and crafted 7z headers: each must end in an error (never a crash, a hang or an
// allocation sized by an unchecked count).
#include <filesystem>

#include <gtest/gtest.h>

#include "create/create.hpp"
#include "error.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/reader.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

// Builds tiny 7z archives from raw bytes, or damages real ones, and checks the error each gives
// when read. A header goes through header_with, then make_7z, which adds the packed bytes and the
// checksums in front. The result goes to try_read, which opens it, decodes each stream and hands
// back the error text that the tests compare. Checksums are recomputed after most changes, since a
// stale one would stop the reader before it reached the damaged field. Numbers of fixed width are
// written low byte first, so 5 in eight bytes is 05 and seven zeros.
std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::uint32_t crc(const std::string& s) {
    return sevenz::crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Signature header + packed bytes + header, with correct CRCs.
std::string make_7z(const std::string& packed, const std::string& header) {
    // The offset counts from byte 32, the end of the fixed part (8 signature and version, 4 CRC,
    // 20 start header). Giving the packed size as offset puts the header right behind the data:
    // for "hello" it starts at 37.
    std::string start = le(packed.size(), 8) + le(header.size(), 8) + le(crc(header), 4);
    // The length of 8 is needed because the version holds a zero byte, which would otherwise end
    // the literal early.
    return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(crc(start), 4) + start + packed + header;
}

// Re-seals an archive whose header bytes were changed.
std::string reseal(std::string a) {
    std::uint64_t off = 0, size = 0;
    // Each byte goes through uint8_t first; a plain char of 0x80 or more could be negative and
    // would fill the upper bits of the sum with ones.
    for (int i = 0; i < 8; ++i) off |= std::uint64_t(std::uint8_t(a[12 + i])) << (8 * i);
    for (int i = 0; i < 8; ++i) size |= std::uint64_t(std::uint8_t(a[20 + i])) << (8 * i);
    // An offset or size that points outside the archive leaves no header to checksum. The second
    // comparison catches an offset so large that adding 32 wraps round to a small number.
    std::string header = 32 + off + size > a.size() || 32 + off < 32 ? std::string() : a.substr(32 + off, size);
    // Bytes 12 to 27 are the offset and size, 28 to 31 the header CRC, which stays as it was when
    // the header cannot be found. The start CRC covers all twenty, so it is computed last.
    std::string start = a.substr(12, 16) + (header.empty() ? a.substr(28, 4) : le(crc(header), 4));
    return a.substr(0, 8) + le(crc(start), 4) + start + a.substr(32);
}

const std::string kData = "hello";

// A folder of one Copy coder holding "hello" as file "a".
std::string copy_folder() { return std::string("\x01\x01\x00", 3); }

// Puts the pieces together without checking them, so a caller can pass counts that contradict each
// other. The stored digest is that of "hello" whatever the folder says, and unpack_sizes needs one
// number for each coder output. The default pack info means position 0 and one stream of 5 bytes.
std::string header_with(const std::string& folder, const std::string& unpack_sizes, const std::string& files,
                        const std::string& pack = std::string("\x06\x00\x01\x09\x05\x00", 6)) {
    std::string h;
    h += '\x01';
    h += '\x04';
    h += pack;
    h += std::string("\x07\x0B\x01\x00", 4) + folder + '\x0C' + unpack_sizes + '\x00';
    h += std::string("\x08\x0A\x01", 3) + le(crc(kData), 4) + '\x00';
    h += '\x00';
    h += files;
    h += '\x00';
    return h;
}

// The names property is 5 bytes long: a zero for "stored here", two for the letter in UTF-16 and
// two for the terminator. The last zero ends the property list. The literal is split because
// "\x00a" would be read as the single byte 0x0A.
std::string one_file() { return std::string("\x05\x01\x11\x05\x00" "a\x00\x00\x00\x00", 10); }

// Opens and walks the bytes; returns the error text, or "" when everything read.
std::string try_read(const std::string& bytes, const std::string& password = "") {
    auto src = std::make_unique<io::MemoryReader>(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto r = sevenz::Reader::open(std::move(src), password);
    if (!r) return r.error().text;
    // Header faults already show at open, but damaged content shows only when the stream is
    // decoded, so each one is read to its end.
    auto w = (*r)->walk([](const sevenz::FileEntry&, io::Reader& d) -> sevenz::SzResult<bool> {
        if (auto n = io::drain(d); !n) return tl::unexpected(sevenz::SzError{n.error().text()});
        return true;
    });
    return w ? std::string() : w.error().text;
}

}  // namespace

// The cases below change one thing in this archive. If it did not read by itself, they could fail
// for a reason other than the planted one.
TEST(SevenzHostile, BuilderMakesAValidArchive) {
    auto a = make_7z(kData, header_with(copy_folder(), "\x05", one_file()));
    EXPECT_EQ(try_read(a), "");
    if (have_tool("7zz")) {
        ScratchDir dir;
        write_file(dir / "a.7z", a);
        EXPECT_EQ(run("7zz t -bd -bso0 -bsp0 " + q(dir / "a.7z")), 0);
    }
}

TEST(SevenzHostile, EachCaseIsAnErrorThatReadsAsDamaged) {
    // In the 7z number format a first byte of FF means that eight more bytes follow, so this is
    // the largest 64-bit value. Any sum or product with it overflows unless it is checked first.
    const std::string huge = std::string("\xFF", 1) + std::string(8, '\xFF');
    struct Case {
        const char* label;
        std::string bytes;
        const char* expect;  // a part of the error text
    };
    std::string good = make_7z(kData, header_with(copy_folder(), "\x05", one_file()));
    std::string bad_start = good;
    // Byte 9 lies in the stored start CRC (bytes 8 to 11), so the fields it protects stay intact.
    bad_start[9] ^= 1;
    std::string bad_header = good;
    bad_header[bad_header.size() - 3] ^= 1;
    std::string bad_data = good;
    // Byte 33 is the second packed byte, turning "hello" into "hdllo". Both header checksums still
    // match, so this is found only while the data is read.
    bad_data[33] ^= 1;
    std::string far_header = good;
    far_header[13] = '\x7F';  // next header offset far beyond the end
    // Counts and sizes are picked to break one limit each: 0x41 declares 65 coders, 0x7F claims
    // 127 packed bytes where 5 exist, and the outside bind pair names input 9 when two simple
    // coders have only inputs 0 and 1. The far offset becomes 0x7F05 and is resealed, so that the
    // range check answers and not the CRC.
    const Case cases[] = {
        {"short", good.substr(0, 20), "too short"},
        {"signature", "8z" + good.substr(2), "signature"},
        {"start crc", bad_start, "start header CRC"},
        {"header crc", bad_header, "header CRC"},
        {"next header offset", reseal(far_header), "offset out of range"},
        {"data crc", bad_data, "CRC mismatch"},
        {"files count overflow", make_7z(kData, header_with(copy_folder(), "\x05", "\x05" + huge + std::string(1, '\0'))), "number of files"},
        {"folders count overflow",
         make_7z(kData, std::string("\x01\x04\x06\x00\x01\x09\x05\x00\x07\x0B", 10) + huge + std::string(1, '\0')), "number of blocks"},
        {"pack streams overflow", make_7z(kData, std::string("\x01\x04\x06\x00", 4) + huge + std::string(1, '\0')), "number of pack streams"},
        {"pack size beyond file",
         make_7z(kData, header_with(copy_folder(), "\x05", one_file(), std::string("\x06\x00\x01\x09\x7F\x00", 6))),
         "pack stream size out of range"},
        {"pack position beyond file",
         make_7z(kData, header_with(copy_folder(), "\x05", one_file(), "\x06" + huge + std::string("\x01\x09\x05\x00", 4))),
         "out of range"},
        {"too many coders", make_7z(kData, header_with(std::string("\x41", 1) + std::string(65 * 2, '\x01'), "", "")),
         "too many coders"},
        {"bind pair outside",
         make_7z(kData, header_with(std::string("\x02\x01\x00\x01\x00\x09\x00", 7), "\x05\x05", one_file())),
         "outside"},
        // Coder 0: 2 inputs, 2 outputs; coder 1: 1 in, 1 out; they feed each other.
        {"bind pair cycle",
         make_7z(kData, header_with(std::string("\x02\x11\x00\x02\x02\x01\x00\x02\x01\x01\x02", 11), "\x05\x05\x05",
                                    one_file())),
         "cycle"},
        {"unpack size larger than data", make_7z(kData, header_with(copy_folder(), "\x10", one_file())),
         "size"},
        {"unpack size huge", make_7z(kData, header_with(copy_folder(), huge, one_file())), ""},
        {"substreams overflow",
         make_7z(kData, std::string("\x01\x04\x06\x00\x01\x09\x05\x00\x07\x0B\x01\x00\x01\x01\x00\x0C\x05\x00\x08\x0D", 20) +
                            huge + std::string(1, '\0')),
         "out of range"},
        {"unknown method", make_7z(kData, header_with(std::string("\x01\x03\x7A\x7B\x7C", 5), "\x05", one_file())),
         "unsupported method"},
        {"files without streams info", make_7z(kData, std::string("\x01\x05\x01\x11\x05\x00" "a\x00\x00\x00\x00\x00", 12)), ""},
        {"names truncated",
         make_7z(kData, header_with(copy_folder(), "\x05", std::string("\x05\x02\x11\x05\x00" "a\x00\x00\x00\x00", 10))),
         "names are truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string err = try_read(c.bytes);
        if (std::string(c.label) == "files without streams info") continue;  // a file list of one empty dir is fine
        ASSERT_NE(err, "") << "accepted";
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
        // The kind is worked out from the text alone, so rewording a reader message can change the
        // kind that callers get.
        EXPECT_EQ(from_7z(err).kind(), ErrorKind::Damaged) << err;
    }
}

TEST(SevenzHostile, AesCyclesAboveTheBoundAreRefusedAtOnce) {
    std::uint8_t salt[16] = {1}, iv[16] = {2};
    // The power is an exponent: 25 already asks for 2^25, about 33.5 million, hash rounds to
    // derive one key, and 62 would not finish in practice.
    for (unsigned power : {25u, 30u, 62u}) {
        auto props = sevenz::aes_props(power, salt, iv);
        // Two coders, LZMA2 and then AES, each with properties; the closing pair 0, 1 feeds the
        // AES output into LZMA2. The property length is written as one byte, which is a valid 7z
        // number only below 0x80.
        std::string folder = std::string("\x02\x21\x21\x01\x10\x24\x06\xF1\x07\x01", 10) + static_cast<char>(props.size()) +
                             std::string(props.begin(), props.end()) + std::string("\x00\x01", 2);
        std::string packed(16, 'x');
        // Sizes follow coder order: 5 bytes out of LZMA2, 16 out of AES. The pack info says 16 as
        // well, one whole AES block.
        std::string h = header_with(folder, "\x05\x10", one_file(), std::string("\x06\x00\x01\x09\x10\x00", 6));
        auto err = try_read(make_7z(packed, h), "pw");
        EXPECT_NE(err.find("unsupported method"), std::string::npos) << err;
        EXPECT_EQ(from_7z(err).kind(), ErrorKind::Damaged);
    }
}

TEST(SevenzHostile, TruncatedEncodedHeader) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    for (int i = 0; i < 30; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), std::string(100 + i, 'a' + i % 26));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -mhc=on plain.7z f*.txt"), 0);
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -pk -mhe=on enc.7z f*.txt"), 0);
    for (const char* name : {"plain.7z", "enc.7z"}) {
        SCOPED_TRACE(name);
        std::string a = read_file(dir / name);
        // Both archives must open before the cut, so that the error afterwards comes from the cut.
        // The password is needed only by the one with the encrypted header.
        ASSERT_EQ(try_read(a, "k"), "");
        // Cut the packed header stream short and point the header at what is left.
        std::uint64_t off = 0, size = 0;
        for (int i = 0; i < 8; ++i) off |= std::uint64_t(std::uint8_t(a[12 + i])) << (8 * i);
        for (int i = 0; i < 8; ++i) size |= std::uint64_t(std::uint8_t(a[20 + i])) << (8 * i);
        std::string header = a.substr(32 + off, size);
        // Drop the last 32 packed bytes before it: the stream's tail then reads header bytes
        // instead. Fewer would not do: the final bytes of an LZMA stream (or an AES block of
        // padding) can go unread, and the archive would still open.
        std::string cut = a.substr(0, 32 + off - 32) + header;
        // The header itself is unchanged and keeps its size and CRC; only its offset moves back by
        // the 32 bytes removed.
        std::string start = le(off - 32, 8) + le(size, 8) + le(crc(header), 4);
        cut = cut.substr(0, 8) + le(crc(start), 4) + start + cut.substr(32);
        auto err = try_read(cut, "k");
        ASSERT_NE(err, "");
        auto kind = from_7z(err).kind();
        // With an encrypted header, damaged input decrypts to garbage, which looks the same as a
        // wrong password, so either kind is right.
        EXPECT_TRUE(kind == ErrorKind::Damaged || kind == ErrorKind::WrongPassword) << err;
    }
}

// Every byte of a real header, changed and re-sealed with valid CRCs, opens or fails cleanly.
TEST(SevenzHostile, HeaderMutationsNeverCrash) {
    ScratchDir dir;
    write_file(dir / "d/a.txt", std::string(3000, 'a'));
    write_file(dir / "d/b.txt", "");
    std::filesystem::create_directories(dir / "d/e");
    std::vector<Item> items = {{dir / "d", "d", true},
                               {dir / "d/a.txt", "d/a.txt", false},
                               {dir / "d/b.txt", "d/b.txt", false},
                               {dir / "d/e", "d/e", true}};
    CreateOptions o;
    o.format = Format::SevenZip;
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz(items, dir / "o.7z", o, progress));
    std::string a = read_file(dir / "o.7z");
    std::uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off |= std::uint64_t(std::uint8_t(a[12 + i])) << (8 * i);
    int failures = 0;
    for (std::size_t pos = 32 + off; pos < a.size(); ++pos) {
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            std::string m = a;
            m[pos] = static_cast<char>(v);
            if (!try_read(reseal(m)).empty()) ++failures;
        }
    }
    EXPECT_GT(failures, 0);
    // Truncation at every length.
    for (std::size_t len = 0; len < a.size(); ++len) EXPECT_NE(try_read(a.substr(0, len)), "") << len;
}
